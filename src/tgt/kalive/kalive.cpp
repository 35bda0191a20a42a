#include "kalive/kalive.h"

#include <cstring>

#include "mos_assert.h"
#include "usr/mos_trace.h"

#define KALIVE__LOCK_ID 0

void kalive_Init(Kalive *pAlive, struct _Cont *pCont)
{
    memset(static_cast<void *>(pAlive), 0, sizeof(*pAlive));
    mosFastlock_Create(&pAlive->aliveFastlock, KALIVE__LOCK_ID);
    pAlive->pCont = pCont;
    pAlive->lastGoodTime = mosTicks_GetCurrentTick();
    pAlive->bBlocked = TRUE;
    pAlive->bStop = TRUE;
}

void kalive_Destroy(Kalive *pAlive)
{
    mosFastlock_Destroy(&pAlive->aliveFastlock);
}

void kalive_Start(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs)
{
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    pAlive->myTgtId = tgtId;
    pAlive->keepaliveTimeoutMs = keepaliveTimeoutMs;
    if (!pAlive->bStop) {
        return;
    }
    pAlive->lastGoodTime = mosTicks_GetCurrentTick();
    pAlive->bBlocked = FALSE;
    pAlive->bStop = FALSE;
}

void kalive_Update(Kalive *pAlive, UINT64 tgtId, UINT32 keepaliveTimeoutMs)
{
    kalive_Start(pAlive, tgtId, keepaliveTimeoutMs);
}

void kalive_Pause(Kalive *pAlive, BOOL bPause)
{
    MosFastlockGuard guard(&pAlive->aliveFastlock);
    pAlive->bStop = bPause;
    MOS_TRACE(MOS_COMP_TGT_KALIVE, MOS_FREQ_LOW, "keep-alive paused %u", bPause);
}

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
    if (msgType != KALIVE__MSG_TYPE_KEEP_ALIVE_RSP || pData == nullptr || dataLen < sizeof(RudTgtNot_KeepAlive)) {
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
    if (!mosTicks_IsFirstBigger(now, pAlive->lastGoodTime)) {
        return FALSE;
    }
    return mosTicks_TicksToMillis(mosTicks_DiffInTicks(now, pAlive->lastGoodTime)) >= pAlive->keepaliveTimeoutMs;
}
