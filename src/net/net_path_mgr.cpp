#include "net/net_path_mgr.h"

#include "usr/mos_trace.h"

static UINT16 netPathMgr_ClampIterations(UINT64 iterations)
{
    return iterations > 0xFFFF ? 0xFFFF : (UINT16)iterations;
}

void netPathMgr_SetKaSndIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms)
{
    if (ms == 0) {
        pThresh->kaSndIdleThresh = 0;
        MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "KA Send-Idle mechanism has been disabled");
        return;
    }
    pThresh->kaSndIdleThresh = netPathMgr_ClampIterations(NET_PATH_KA_IDLE_THRESH_FROM_MILLI(ms));
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "Updated to %u Ms",
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaSndIdleThresh));
}

void netPathMgr_SetKaRcvParams(NetPathMgr_KaThresh *pThresh, UINT64 ms, UINT64 sndFreq)
{
    if (ms == 0) {
        pThresh->kaRcvIdleThresh = 0;
        pThresh->kaSndFreq = 0;
        MOS_WARNING(MOS_COMP_NET_PATH_MNGR, "KA Receive-idle and send mechanisms has been disabled");
        return;
    }
    pThresh->kaRcvIdleThresh = netPathMgr_ClampIterations(NET_PATH_KA_IDLE_THRESH_FROM_MILLI(ms));
    if (sndFreq == 0) {
        pThresh->kaSndFreq = 0;
        MOS_WARNING(MOS_COMP_NET_PATH_MNGR, "KA send mechanisms has been disabled");
    } else {
        const UINT64 every = pThresh->kaRcvIdleThresh / sndFreq;
        pThresh->kaSndFreq = netPathMgr_ClampIterations(every > 1 ? every : 1);
    }
    MOS_TRACE(MOS_COMP_NET_PATH_MNGR, MOS_FREQ_LOW, "Will send every %u Ms, idle after %u Ms",
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaSndFreq),
              (UINT32)NET_PATH_KA_IDLE_THRESH_TO_MILLI(pThresh->kaRcvIdleThresh));
}

void netPathMgr_SetKaSndFrequency(NetPathMgr_KaThresh *pThresh, UINT64 freq)
{
    netPathMgr_SetKaRcvParams(pThresh, NET_PATH__DEFAULT_KA_RCV_IDLE_THRESH_MIILI, freq);
}

void netPathMgr_SetKaRcvIdleThreshInMIlli(NetPathMgr_KaThresh *pThresh, UINT64 ms)
{
    netPathMgr_SetKaRcvParams(pThresh, ms, NET_PATH__DEFAULT_KA_SND_FREQ);
}

void netPathMgr_KaThreshInit(NetPathMgr_KaThresh *pThresh, const NetConfParam *pConf)
{
    *pThresh = {};
    netPathMgr_SetKaSndIdleThreshInMIlli(pThresh, pConf->kaSndQuiteSocketTimeoutMs != 0
                                                      ? pConf->kaSndQuiteSocketTimeoutMs
                                                      : NET_PATH__DEFAULT_KA_SND_IDLE_THRESH_MILLI);
    netPathMgr_SetKaRcvParams(pThresh,
                              pConf->kaRcvcQuiteSocketTimeoutMs != 0 ? pConf->kaRcvcQuiteSocketTimeoutMs
                                                                     : NET_PATH__DEFAULT_KA_RCV_IDLE_THRESH_MIILI,
                              pConf->kaSndFrequency != 0 ? pConf->kaSndFrequency : NET_PATH__DEFAULT_KA_SND_FREQ);
}

static void netPath_KaCountIdle(NetPath_KA *pKa, UINT64 total)
{
    if (total == pKa->sockTotalBytes) {
        pKa->idleItr++;
    } else {
        pKa->idleItr = 0;
        pKa->sockTotalBytes = total;
    }
}

NetPath_KaDecision netPath_KaDecide(const NetPathMgr_KaThresh *pThresh, NetPath_KA ka[2],
                                    const NetPath_KaInput *pIn)
{
    NetPath_KaDecision d{};
    netPath_KaCountIdle(&ka[NET_PATH_KA__SND], pIn->sndTotalBytes);
    netPath_KaCountIdle(&ka[NET_PATH_KA__RCV], pIn->rcvTotalBytes);
    const UINT32 s = ka[NET_PATH_KA__SND].idleItr;
    const UINT32 r = ka[NET_PATH_KA__RCV].idleItr;
    const UINT32 R = pIn->bCliOwner ? NET_PATH_KA_IDLE_THRESH_FROM_MILLI(NET_CLI_DEFUALT_RECV_IDLE_THRESH_MS)
                                    : pThresh->kaRcvIdleThresh;
    const UINT32 S = pThresh->kaSndIdleThresh;
    const UINT32 F = pThresh->kaSndFreq;

    if ((S != 0 && s >= S * NET_PATH_KA_ASSERT_FACTOR) || (R != 0 && r >= R * NET_PATH_KA_ASSERT_FACTOR)) {
        d.bDeadlocked = TRUE;
    }
    if (R != 0 && r >= R) {
        if (pIn->bGrace && r < R * NET_PATH_KA_GRACE_FACTOR) {
            d.bGraceStarted = r == R;
        } else {
            if (r == R || r == R * NET_PATH_KA_GRACE_FACTOR) {
                d.verdict = NET_PATH_KA_VERDICT__CLOSE_RCV;
                d.oscType = NET_OSC_TYPE__RCV_KA_DISCONNECT;
            }
            return d;
        }
    }
    if (S != 0 && s == S) {
        d.verdict = NET_PATH_KA_VERDICT__CLOSE_SND;
        d.oscType = NET_OSC_TYPE__SND_KA_DISCONNECT;
        return d;
    }
    if (F != 0 && s > 0 && s % F == 0 && pIn->inflightSends == 0) {
        d.verdict = NET_PATH_KA_VERDICT__SEND_KA;
    }
    return d;
}
