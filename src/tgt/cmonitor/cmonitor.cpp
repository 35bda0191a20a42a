/*
 * Reports peer connection states to the manager from one uthread that is steered by flags in the
 * monitor. Starting fills in the peer source and id under the lock and then creates the uthread,
 * whose loop builds a vector, sends it, frees it and sleeps on a condition. Pausing skips the
 * build and the send while the loop keeps turning; stopping sets a flag, wakes the sleeper and
 * waits for the loop to sign off, after which the lock and the condition may go.
 */
#include "cmonitor/cmonitor.h"

#include <unistd.h>

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "mos_diag_counters.h"
#include "mos_timer.h"
#include "net_msg_types.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CMONITOR__LOCK_ID 0

void cmonitor_Init(ConMonitor *pMonitor)
{
    // The zeroing leaves pCont null, which cmonitor_Start takes as the sign of a first start, and
    // bLoopRunning FALSE, so cmonitor_Destroy does not wait for a monitor that was never started.
    memset(static_cast<void *>(pMonitor), 0, sizeof(*pMonitor));
    mosFastlock_Create(&pMonitor->fastlock, CMONITOR__LOCK_ID);
    pMonitor->bStop = TRUE;
    pMonitor->bPaused = TRUE;
    pMonitor->stats.initTime = mosTicks_GetCurrentTick();
    mosUmtCond_Init(&pMonitor->loopCond);
    TGT_PROBO__REG_OBJ(conMonitorObjType, &pMonitor->proboObj);
}

#define CMONITOR__STOP_WAIT_LIMIT_MILLIS 10000u
#define CMONITOR__STOP_POLL_MICROS 1000u

static BOOL cmonitor_IsLoopRunning(ConMonitor *pMonitor)
{
    // The uthread clears the flag under this same lock, so FALSE is seen here only once its last
    // guard has let go.
    MosFastlockGuard guard(&pMonitor->fastlock);
    return pMonitor->bLoopRunning;
}

void cmonitor_Destroy(ConMonitor *pMonitor)
{
    TGT_PROBO__UNREG_OBJ(conMonitorObjType, &pMonitor->proboObj);
    {
        MosFastlockGuard guard(&pMonitor->fastlock);
        pMonitor->bStop = TRUE;
        mosUmtCond_Broadcast(&pMonitor->loopCond);
    }
    // On a uthread the wait yields, so the sending uthread can run even on the same scheduler
    // thread; a plain thread sleeps 1000 microseconds between looks.
    const BOOL bInUmt = mosUmt_GetUThreadHdlNoAssert() != nullptr;
    const MosTicks_Cnt start = mosTicks_GetCurrentTick();
    while (cmonitor_IsLoopRunning(pMonitor)) {
        MOS_ASSERT_DESC(mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start)) <
                            CMONITOR__STOP_WAIT_LIMIT_MILLIS,
                        "connectivity monitor uthread does not end");
        if (bInUmt) {
            mosUmt_Yield();
        } else {
            usleep(CMONITOR__STOP_POLL_MICROS);
        }
    }
    {
        MosFastlockGuard guard(&pMonitor->fastlock);
        mosUmtCond_Destroy(&pMonitor->loopCond);
    }
    mosFastlock_Destroy(&pMonitor->fastlock);
}

UINT8 *cmonitor_BuildVector(ConMonitor *pMonitor, UINT32 *pLen)
{
    Cont *pCont = pMonitor->pCont;
    // Both locks stay held until the return, so the count that sizes the buffers matches the peers
    // copied into them. With 3 peers *pLen is 24 + 16 * 3 = 72 bytes; with none the vector is the
    // bare 24-byte header.
    MosFastlockGuard guard(&pMonitor->fastlock);
    MosFastlockGuard mngrGuard(&pCont->tgtMngr.fastlock);
    const UINT16 count = (UINT16)MOS_DLIST__GET_COUNT(&pCont->tgtMngr.tgtAnchor);
    *pLen = (UINT32)sizeof(RudTgtNot_ConVector) + CMONITOR__ELEM_SIZE * count;
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_CALLOC(*pLen));
    RudTgtNot_PeerConState *pElems = static_cast<RudTgtNot_PeerConState *>(
        MOS_MEM_CALLOC(sizeof(RudTgtNot_PeerConState) * (count == 0 ? 1 : count)));
    (void)cont_GetAllPeersConState(pCont, pElems, count);
    RudTgtNot_ConVector hdr = {};
    hdr.conStateStructSize = CMONITOR__ELEM_SIZE;
    hdr.tgtId = pMonitor->myTgtId;
    // A number is used up by the build, not by the send: if the second of three vectors fails to
    // go out, the manager sees 1 and then 3.
    hdr.conVectorGenNum = pMonitor->vectorGenNum++;
    hdr.nPeerTgts = count;
    for (UINT32 i = 0; i < count; i++) {
        if (!pElems[i].bConnected || pElems[i].bHiccups) {
            hdr.nDisconnected++;
        }
    }
    memcpy(pBuf, &hdr, sizeof(hdr));
    memcpy(pBuf + sizeof(hdr), pElems, CMONITOR__ELEM_SIZE * (size_t)count);
    mos_MemFree(pElems);
    pMonitor->stats.numMsgs++;
    return pBuf;
}

static void cmonitor_ThreadMain(void *pArg)
{
    ConMonitor *pMonitor = static_cast<ConMonitor *>(pArg);
    const MosTimerQ_ID periodQ = mosTimer_GetClosestQ(tgtInitParam_G.conMonitorSleepBtwnMsgsInSec * 1000);
    MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "KAV Connectivity Monitor thread started (tgtId=%lx)",
              pMonitor->myTgtId);
    while (!__atomic_load_n(&pMonitor->bStop, __ATOMIC_ACQUIRE)) {
        if (!__atomic_load_n(&pMonitor->bPaused, __ATOMIC_ACQUIRE)) {
            UINT32 len = 0;
            UINT8 *pVector = cmonitor_BuildVector(pMonitor, &len);
            const Mos_RC rc = contRud_SendNotif(pMonitor->pCont, RUD_MSG_TYPE__CONNECTIVITY_VECTOR, CMONITOR__RUD_RECV_GROUP,
                                                pVector, len);
            mos_MemFree(pVector);
            MosFastlockGuard guard(&pMonitor->fastlock);
            if (rc == MOS_RC__SUCCESS) {
                pMonitor->stats.numGoodMsgs++;
                pMonitor->stats.lastGoodTime = mosTicks_GetCurrentTick();
            } else {
                mosDiagCounters_Count(MOS_DIAG_COUNTER__CMATRIX_VECTOR_NOT_SENT);
                MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_MED, "Failed to send Connectivity Vector (tgtId=%lx)",
                          pMonitor->myTgtId);
            }
        }
        MosFastlockGuard guard(&pMonitor->fastlock);
        // Checked again under the lock that cmonitor_Destroy holds to set bStop and broadcast, so
        // a stop cannot fall between check and wait and leave the uthread asleep for a whole
        // period.
        if (!pMonitor->bStop) {
            (void)mosUmtCond_TimedWaitByQ(&pMonitor->loopCond, &pMonitor->fastlock, periodQ);
        }
    }
    MosFastlockGuard guard(&pMonitor->fastlock);
    pMonitor->bLoopRunning = FALSE;
}

void cmonitor_Start(ConMonitor *pMonitor, Cont *pCont, UINT64 tgtId)
{
    {
        // bLoopRunning is TRUE before the uthread exists, so a cmonitor_Destroy that follows at
        // once also waits for a uthread that has not run yet.
        MosFastlockGuard guard(&pMonitor->fastlock);
        MOS_ASSERT_DESC(pMonitor->pCont == nullptr, "connectivity monitor started twice");
        pMonitor->pCont = pCont;
        pMonitor->myTgtId = tgtId;
        pMonitor->vectorGenNum = 1;
        pMonitor->stats.startTime = mosTicks_GetCurrentTick();
        pMonitor->bPaused = FALSE;
        pMonitor->bStop = FALSE;
        pMonitor->bLoopRunning = TRUE;
    }
    HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(cmonitor_ThreadMain, pMonitor, nullptr, nullptr, FALSE,
                                                  tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_CON_MONITOR));
    MOS_ASSERT_DESC(hUmt != nullptr, "connectivity monitor uthread not created");
}

void cmonitor_Update(ConMonitor *pMonitor, UINT64 tgtId)
{
    MosFastlockGuard guard(&pMonitor->fastlock);
    pMonitor->myTgtId = tgtId;
    pMonitor->bPaused = FALSE;
}

void cmonitor_Pause(ConMonitor *pMonitor, BOOL bPause)
{
    // Takes no lock and wakes nobody: the loop reads the flag at its next turn, so a vector
    // already being built is still sent.
    __atomic_store_n(&pMonitor->bPaused, bPause, __ATOMIC_RELEASE);
    MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "C-monitor paused %u", (UINT32)bPause);
}

void cmonitor_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    // The callback is handed the embedded object only; stepping back from proboObj gives the
    // monitor around it.
    ConMonitor *pMonitor = MOS_START_OF_STRUCT(pObj, ConMonitor, proboObj);
    CmonitorQuery *pQuery = static_cast<CmonitorQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    MosFastlockGuard guard(&pMonitor->fastlock);
    pQuery->myTgtId = pMonitor->myTgtId;
    pQuery->bStop = pMonitor->bStop;
    pQuery->initTicks = pMonitor->stats.initTime;
    pQuery->startTicks = pMonitor->stats.startTime;
    pQuery->lastGoodTicks = pMonitor->stats.lastGoodTime;
    pQuery->numMsgs = pMonitor->stats.numMsgs;
    pQuery->numGoodMsgs = pMonitor->stats.numGoodMsgs;
}
