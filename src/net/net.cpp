#include "net/net.h"

#include "mos_assert.h"

void net_SetPollTimerQs(PNet pNet, MosTimerQ_ID startQ, MosTimerQ_ID endQ)
{
    MOS_ASSERT(startQ <= endQ && endQ < MOS_TIMER_QUEUE_ID__LAST);
    pNet->startQ = startQ;
    pNet->endQ = endQ;
}

PMosMit_Scheduler net_GetWorkGroupSched(PNet pNet)
{
    return &pNet->wrkGrp.sched;
}
