#include "net/net_recv_group.h"

#include "mos_assert.h"

void netRecvGroup_Init(PNetRecvGroup pGrp, UINT32 grpId, const NetRecvGroupCallback *pCb, UINT32 maxDataLen)
{
    MOS_ASSERT(pCb->pAllocBuffer != nullptr && pCb->pRecvMsg != nullptr && pCb->pFreeBuffer != nullptr);
    pGrp->cb = *pCb;
    pGrp->grpId = grpId;
    pGrp->maxDataLen = maxDataLen;
}

BOOL netRecvGroup_IsLenAllowed(const NetRecvGroup *pGrp, UINT32 dataLen)
{
    MOS_ASSERT(pGrp->maxDataLen != 0);
    return dataLen <= pGrp->maxDataLen;
}

void netRecvGroup_AllocBufferForRecv(PNetRecvGroup pGrp, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 type,
                                     const Socket_ExtendedHeader *pExtHeader)
{
    pGrp->cb.pAllocBuffer(pGrp->cb.pArg, pIov, len, context, pGrp->grpId, type, pExtHeader);
}

void netRecvGroup_RecvMsg(PNetRecvGroup pGrp, PNetRpcData pData)
{
    pGrp->cb.pRecvMsg(pGrp->cb.pArg, pData);
}

void netRecvGroup_FreeBuffer(PNetRecvGroup pGrp, NetSmallIov *pIov)
{
    pGrp->cb.pFreeBuffer(pGrp->cb.pArg, pIov);
}
