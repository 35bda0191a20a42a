/*
 * Sends a keep-alive to the manager every period from one uthread and turns the echoes into a
 * lease that kalive_IsBlocked reads. kalive_Start opens the lease and creates the sender,
 * kalive_RecvEcho checks an echo and moves the lease start forward, and a pause or destroy sets
 * the stop flag and wakes the sender. All of them share the Kalive record under aliveFastlock,
 * which the sender lets go while it sends. kalive_Init must come first, and kalive_Destroy waits
 * for the sender's end before it tears down the condition and the lock.
 */
#include "kalive/kalive.h"

#include <unistd.h>

#include <cstring>

#include "cont/cont.h"
#include "mos_assert.h"
#include "mos_timer.h"
#include "net_msg_types.h"
#include "probo/tgt_probo.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_uthread.h"
#include "usr/mos_trace.h"

#define KALIVE__LOCK_ID 0
// How often, and how long at most, a destroy looks for the sending
// uthread's end.
#define KALIVE__STOP_POLL_MICROS 1000
#define KALIVE__STOP_WAIT_LIMIT_MILLIS 10000

void kalive_Init(Kalive *pAlive, struct _Cont *pCont)
{
    memset(static_cast<void *>(pAlive), 0, sizeof(*pAlive));
    mosFastlock_Create(&pAlive->aliveFastlock, KALIVE__LOCK_ID);
    pAlive->pCont = pCont;
    pAlive->lastGoodTime = mosTicks_GetCurrentTick();
    pAlive->bBlocked = TRUE;
    // Starting out stopped lets the first kalive_Start get past its early return.
    pAlive->bStop = TRUE;
    mosUmtCond_Init(&pAlive->loopCond);
    TGT_PROBO__REG_OBJ(kaliveObjType, &pAlive->proboObj);
}

// Sets the stop flag and wakes the sending uthread once the lock is let go.
static void kalive_StopAndWake(Kalive *pAlive, BOOL bStop)
{
    MosUmt_UThreadListAnchor woken;
    MOS_DLIST__RESET_LIST(&woken);
    mosFastlock_Acquire(&pAlive->aliveFastlock);
    // The sender holds this lock from its check of bStop until it sleeps on loopCond, so a stop
    // set here cannot slip in between and leave it asleep for a whole period.
    pAlive->bStop = bStop;
    if (bStop) {
        mosUmtCond_SignalDeferred(&pAlive->loopCond, pAlive->loopCond.totalWeight, TRUE, &woken);
    }
    mosFastlock_Release(&pAlive->aliveFastlock);
    mosUmtCond_ResumeWoken(&woken);
}

static BOOL kalive_IsLoopRunning(Kalive *pAlive)
{
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    return pAlive->bLoopRunning;
}

void kalive_Destroy(Kalive *pAlive)
{
    TGT_PROBO__UNREG_OBJ(kaliveObjType, &pAlive->proboObj);
    kalive_StopAndWake(pAlive, TRUE);
    const BOOL bInUmt = mosUmt_GetUThreadHdlNoAssert() != nullptr;
    const MosTicks_Cnt start = mosTicks_GetCurrentTick();
    while (kalive_IsLoopRunning(pAlive)) {
        MOS_ASSERT_DESC(mosTicks_TicksToMillis(mosTicks_DiffInTicks(mosTicks_GetCurrentTick(), start)) <
                            KALIVE__STOP_WAIT_LIMIT_MILLIS,
                        "keep-alive uthread does not end");
        // A uthread has to yield here, since usleep would block the OS thread that the sender may
        // need in order to end.
        if (bInUmt) {
            mosUmt_Yield();
        } else {
            usleep(KALIVE__STOP_POLL_MICROS);
        }
    }
    {
        // The sender cleared bLoopRunning under this lock as its last step, so it no longer sleeps
        // on loopCond when that goes.
        MosFastlockGuard guard(&pAlive->aliveFastlock);
        mosUmtCond_Destroy(&pAlive->loopCond);
    }
    mosFastlock_Destroy(&pAlive->aliveFastlock);
}

void kalive_Start(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs)
{
    BOOL bNewLoop = FALSE;
    {
        MosFastlockGuard guard(&pAlive->aliveFastlock);
        pAlive->myTgtId = tgtId;
        pAlive->keepaliveTimeoutMs = keepaliveTimeoutMs;
        // While running, only the id and the lease length change; the lease start stays, so an
        // update cannot restart a lapsed lease.
        if (!pAlive->bStop) {
            return;
        }
        pAlive->lastGoodTime = mosTicks_GetCurrentTick();
        pAlive->bBlocked = FALSE;
        pAlive->bStop = FALSE;
        // A loop that was paused but has not ended yet goes on; only one
        // ever sends.
        if (pAlive->pCont != nullptr && !pAlive->bLoopRunning) {
            // Set here under the lock and not by the new uthread, so a second start that comes
            // before that uthread runs does not create another.
            pAlive->bLoopRunning = TRUE;
            bNewLoop = TRUE;
        }
    }
    if (bNewLoop) {
        HMosUmt_UThread hUmt = mosUmt_CreateUThreadEx(kalive_StartIntr, pAlive, nullptr, nullptr, FALSE,
                                                      tgt_GetUmtClassId(MOS_UMT_CLASS_TYPE__TGT_KEEP_ALIVE));
        MOS_ASSERT_DESC(hUmt != nullptr, "keep-alive uthread not created");
    }
}

void kalive_StartIntr(void *pArg)
{
    Kalive *pAlive = static_cast<Kalive *>(pArg);
    const UINT32 runId = cont_GetRunId(pAlive->pCont);
    const MosTimerQ_ID periodQ = mosTimer_GetClosestQ(tgtInitParam_G.keepAliveSleepBtwnReqInSec * 1000);
    mosFastlock_Acquire(&pAlive->aliveFastlock);
    while (!pAlive->bStop) {
        // The tick is taken before the send, so the time the send and its echo need is counted
        // against the lease.
        const RudTgtNot_KeepAlive rec = {(UINT64)mosTicks_GetCurrentTick(), pAlive->myTgtId, runId};
        mosFastlock_Release(&pAlive->aliveFastlock);
        // Sending nothing lets the lease run out by itself: without a newer tick no echo can move
        // lastGoodTime past the last one sent.
        if (cont_IsSchedThredStuck(pAlive->pCont)) {
            MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "KA aborted due to stuck sched thread");
            mosFastlock_Acquire(&pAlive->aliveFastlock);
        } else {
            (void)contRud_SendNotif(pAlive->pCont, RUD_MSG_TYPE__KEEP_ALIVE, KALIVE__RUD_RECV_GROUP, &rec,
                                    sizeof(rec));
            mosFastlock_Acquire(&pAlive->aliveFastlock);
            pAlive->numOfSndMsg++;
        }
        // The lock was let go for the send, so a stop and its wake-up may already have passed;
        // waiting now would sleep through it.
        if (!pAlive->bStop) {
            (void)mosUmtCond_TimedWaitByQ(&pAlive->loopCond, &pAlive->aliveFastlock, periodQ);
        }
    }
    pAlive->bLoopRunning = FALSE;
    mosFastlock_Release(&pAlive->aliveFastlock);
}

void kalive_Update(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs)
{
    kalive_Start(pAlive, tgtId, keepaliveTimeoutMs);
}

void kalive_Pause(Kalive *pAlive, BOOL bPause)
{
    kalive_StopAndWake(pAlive, bPause);
    MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "keep-alive paused %u", bPause);
}

// Needs aliveFastlock held. Only a later tick counts as good: with lastGoodTime 100, echoes of
// 120, 110 and 120 add three to numOfRcvMsg but one to numOfGoodMsg, and lastGoodTime ends at 120.
static void kalive_KeepAliveLocked(Kalive *pAlive, MosTicks_Cnt time)
{
    pAlive->numOfRcvMsg++;
    if (mosTicks_IsFirstBigger(time, pAlive->lastGoodTime)) {
        pAlive->lastGoodTime = time;
        pAlive->bBlocked = FALSE;
        pAlive->numOfGoodMsg++;
    }
}

void kalive_KeepAlive(Kalive *pAlive, MosTicks_Cnt time)
{
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    kalive_KeepAliveLocked(pAlive, time);
}

Mos_RC kalive_RecvEcho(Kalive *pAlive, UINT32 msgType, const void *pData, UINT32 dataLen, UINT32 ownRunId)
{
    if (msgType != TGT_MSG_TYPE__KEEP_ALIVE_RSP || pData == nullptr || dataLen < sizeof(RudTgtNot_KeepAlive)) {
        return MOS_RC__INVALID;
    }
    RudTgtNot_KeepAlive echo;
    memcpy(&echo, pData, sizeof(echo));
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    if (pAlive->bStop || echo.runId != ownRunId) {
        MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "Old keep-alive msg %u %u", echo.runId, ownRunId);
        return MOS_RC__ABORTED;
    }
    // An echo of this run naming another server cannot come from our own
    // keep-alives: it must not keep the lease alive.
    if (echo.tgtId != pAlive->myTgtId) {
        MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "Keep-alive echo for server %lx dropped, own id %lx",
                  echo.tgtId, pAlive->myTgtId);
        return MOS_RC__INVALID;
    }
    // Every echo carries the send time of one of our keep-alives: one dated
    // after now is corrupt or forged, and would hold the lease (and so keep
    // I/O going while cut off from the manager) until that time.
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    if (mosTicks_IsFirstBigger((MosTicks_Cnt)echo.timeInTicks, now)) {
        MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "Keep-alive echo dated %lx, later than now %lx, dropped",
                  (UINT64)echo.timeInTicks, (UINT64)now);
        return MOS_RC__INVALID;
    }
    kalive_KeepAliveLocked(pAlive, (MosTicks_Cnt)echo.timeInTicks);
    return MOS_RC__SUCCESS;
}

BOOL kalive_IsBlocked(Kalive *pAlive)
{
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    if (pAlive->bBlocked || pAlive->bStop) {
        return TRUE;
    }
    const MosTicks_Cnt now = mosTicks_GetCurrentTick();
    // A lease start equal to or ahead of now counts as no time gone, so the difference below is
    // taken only for a positive span.
    if (!mosTicks_IsFirstBigger(now, pAlive->lastGoodTime)) {
        return FALSE;
    }
    // With a length of 5000 ms the lease still holds at 4999 ms and has lapsed at 5000.
    return mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, pAlive->lastGoodTime)) >= pAlive->keepaliveTimeoutMs;
}

void kalive_Query(MosObj *pObj, const CHAR_A *, void *pData)
{
    Kalive *pAlive = MOS_START_OF_STRUCT(pObj, Kalive, proboObj);
    KaliveQuery *pQuery = static_cast<KaliveQuery *>(pData);
    memset(static_cast<void *>(pQuery), 0, sizeof(*pQuery));
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    pQuery->myTgtId = pAlive->myTgtId;
    pQuery->bBlocked = pAlive->bBlocked;
    pQuery->bStop = pAlive->bStop;
    pQuery->numOfSndMsg = pAlive->numOfSndMsg;
    pQuery->numOfRcvMsg = pAlive->numOfRcvMsg;
    pQuery->numOfGoodMsg = pAlive->numOfGoodMsg;
}
