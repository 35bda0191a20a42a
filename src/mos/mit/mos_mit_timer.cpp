#include "mit/mos_mit_timer.h"

void mosMitTimer_CK(MosAsyncObj *pTimerReq)
{
    // The request is the first thing in the task.
    mosMit_Resume((PMosMit)pTimerReq, MOS_RC__SUCCESS);
}

Mos_RC mosMitTimer_Abort(PMosMit pMit)
{
    return mosTimerReq_Abort(&pMit->scratch.timer.timerReq);
}
