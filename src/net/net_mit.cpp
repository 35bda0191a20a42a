/*
 * Prepares messaging tasks by binding each continuation task to the frame space and context held
 * in the same NetMit record.
 */
#include "net/net_mit.h"

#include <cstring>

#include "net/net.h"

void netMit_DefDtor(PMosMit pMit)
{
    (void)pMit;
}

void netMit_InitEx(PNetMit pNetMit, PMosMit_Scheduler pSched, PNet pNet, PMosMit_Dtor pDtor, BOOL bPrivilegedSend,
                   BOOL bJoinable)
{
    mosMit_Init(&pNetMit->mit, pSched, pDtor != nullptr ? pDtor : netMit_DefDtor, &pNetMit->mitArea,
                NET_MIT__STACK_SIZE);
    // The task already holds this area's address as its context, so it is cleared in place, before
    // the task is started.
    memset(static_cast<void *>(&pNetMit->mitArea), 0, sizeof(pNetMit->mitArea));
    pNetMit->mitArea.pPath = nullptr;
    pNetMit->mitArea.pIov = nullptr;
    pNetMit->mitArea.mitFlags = bPrivilegedSend ? NET_MIT_FLAG__PRIVILEGED_SEND : 0;
    pNetMit->mitArea.pNet = pNet;
    pNetMit->bImportant = FALSE;
    // netListen_Start asks for a joinable task because netListen_Stop waits for its end.
    if (bJoinable) {
        mosMit_SetJoinable(&pNetMit->mit);
    }
}

void netMit_Init(PNetMit pNetMit, PNet pNet, BOOL bJoinable)
{
    netMit_InitEx(pNetMit, net_GetWorkGroupSched(pNet), pNet, nullptr, FALSE, bJoinable);
}

void netMit_SetImportance(PNetMit pMit, BOOL bImportant)
{
    pMit->bImportant = bImportant;
}

BOOL netMit_GetImportance(PNetMit pMit)
{
    return pMit->bImportant;
}
