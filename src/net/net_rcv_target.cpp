/*
 * Forwards a path's calls to the callbacks of one group, adding the group's pArg, and checks frame
 * lengths against its bound.
 */
#include "net/net_rcv_target.h"

#include "mos_assert.h"

void netRcvTarget_Init(PNetRcvTarget pGrp, UINT32 grpId, const NetRcvTargetCallback *pCb, UINT32 maxDataLen)
{
    // The three callbacks are later called without a null test; pArg is passed on unchecked and
    // may be null.
    MOS_ASSERT(pCb->pAllocBuffer != nullptr && pCb->pRecvMsg != nullptr && pCb->pFreeBuffer != nullptr);
    pGrp->cb = *pCb;
    pGrp->grpId = grpId;
    pGrp->maxDataLen = maxDataLen;
}

// The bound itself is allowed: with 0x5000000, a payload of 83886080 bytes passes and 83886081 is
// refused.
BOOL netRcvTarget_IsLenAllowed(const NetRcvTarget *pGrp, UINT32 dataLen)
{
    const UINT32 maxDataLen = __atomic_load_n(&pGrp->maxDataLen, __ATOMIC_RELAXED);
    MOS_ASSERT(maxDataLen != 0);
    return dataLen <= maxDataLen;
}

void netRcvTarget_AllocBufferForRecv(PNetRcvTarget pGrp, NetSmallIov *pIov, UINT32 len, UINT32 context, UINT32 type,
                                     const Socket_ExtendedHeader *pExtHeader)
{
    pGrp->cb.pAllocBuffer(pGrp->cb.pArg, pIov, len, context, pGrp->grpId, type, pExtHeader);
}

void netRcvTarget_RecvMsg(PNetRcvTarget pGrp, PNetRcvData pData)
{
    pGrp->cb.pRecvMsg(pGrp->cb.pArg, pData);
}

void netRcvTarget_FreeBuffer(PNetRcvTarget pGrp, NetSmallIov *pIov)
{
    pGrp->cb.pFreeBuffer(pGrp->cb.pArg, pIov);
}
