#include "cont/cont_net.h"

#include <cstring>

#include "cont/cont.h"
#include "cont/cont_cmd.h"
#include "ioh/ioh_disp.h"
#include "ioh/ioh_road.h"
#include "mos_assert.h"
#include "net/net_con.h"
#include "net/net_path_mgr.h"
#include "net/net_rpc.h"
#include "net_msg_types.h"
#include "stmp/stmp.h"
#include "tgt_conf/tgt_conf.h"
#include "tgt_io_flags.h"
#include "tgt_umt/tgt_umt.h"
#include "umt/mos_umt_class.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

#define CONT_NET__LOCK_ID 0
static_assert(CONT_NET__MAX_IO_LBS == RCACHE__MAX_POOL_SIZE_IN_LBS && CONT_NET__MAX_IO_LBS == CONT_NET__MAX_COPY_LBS,
              "the data groups' bound covers the largest write of each");
static_assert(CONT__DIF_BYTES_PER_LB == 2u);
// A copy write of at most this many bytes is a control exchange received
// into the heap.
#define CONT_NET__COPY_SMALL_MSG_LEN 100u

static Cont *contNet_Cont(void *pObjCont)
{
    return static_cast<Cont *>(pObjCont);
}

// ---- Buffers of a message ---------------------------------------------------------
void contNet_AddBuffToIov(PNetSmallIov pIov, UINT8 *buffer, UINT32 sizeInBytes, ContNetBufType bufferType)
{
    netIov_AddBuffer(pIov, buffer, sizeInBytes, bufferType);
}

static void contNet_AddLocal(PNetSmallIov pIov, IOBufferElement *pElem)
{
    if (pElem->buffer != nullptr) {
        contNet_AddBuffToIov(pIov, pElem->buffer, pElem->sizeInBytes, pElem->bufferType);
        memset(pElem, 0, sizeof(*pElem));
    }
}

void contNet_AddLocalBuffsToIov(PNetSmallIov pIov, KAVIOCtx *pCtx)
{
    contNet_AddLocal(pIov, &pCtx->localTestASetDifBuf);
    contNet_AddLocal(pIov, &pCtx->localDataBuf);
    contNet_AddLocal(pIov, &pCtx->localDifBuf);
}

static KAVIOCtx *contNet_GetCtx(PNetSmallIov pIov)
{
    return static_cast<KAVIOCtx *>(netIov_GetUserCtx(pIov)->pUserCtx);
}

// A heap buffer in the vector; NULL (and nothing added) when the heap has
// none, which the messaging layer treats as no buffer for now.
static UINT8 *contNet_HeapBuffer(PNetSmallIov pIov, UINT32 length)
{
    UINT8 *pBuf = static_cast<UINT8 *>(MOS_MEM_MALLOC_CAN_FAIL(length));
    if (pBuf != nullptr) {
        contNet_AddBuffToIov(pIov, pBuf, length, CONT_NET_BUF_TYPE__NET_ALLOC);
    }
    return pBuf;
}

UINT32 contNet_GetWriteIoSizeInLbs(UINT32 msgLen, UINT32 flags, UINT32 sizeInLbsFromCmd, BOOL bIsWriteZero,
                                   BOOL bIsTestASet)
{
    UINT32 sizeInLbs = sizeInLbsFromCmd;
    if (!bIsWriteZero) {
        if (msgLen < CONT_NET__IO_RECORD_SIZE) {
            return 0;
        }
        const UINT32 payload = msgLen - CONT_NET__IO_RECORD_SIZE;
        const UINT32 bytesPerLb =
            (flags & TGT_IO_WR__T10DIF_ATTACHED) ? CONT_NET__LB_SIZE + CONT__DIF_BYTES_PER_LB : CONT_NET__LB_SIZE;
        if (payload % bytesPerLb != 0) {
            return 0;
        }
        sizeInLbs = payload / bytesPerLb;
        if ((UINT64)sizeInLbs * CONT_NET__LB_SIZE >= msgLen) {
            return 0;
        }
    }
    const UINT32 expected = bIsTestASet ? sizeInLbs / 2 : sizeInLbs;
    if (sizeInLbs == 0 || expected != sizeInLbsFromCmd || (bIsTestASet && sizeInLbs % 2 != 0)) {
        return 0;
    }
    return sizeInLbs;
}

// The write record's size and flags from the lead block, where the record
// travels inline; FALSE when the sender put fewer bytes there than the
// fields need.
static BOOL contNet_ReadWriteRecord(const void *pHeader, UINT32 flagsOffset, UINT32 *pSizeInLbs, UINT32 *pFlags)
{
    const Socket_ExtendedHeader *pExt = static_cast<const Socket_ExtendedHeader *>(pHeader);
    const UINT32 inlineLen = pExt->header.dataLenInExt;
    if (inlineLen > SOCKET_HEADER__META_DATA_LEN || inlineLen < flagsOffset + sizeof(UINT32) ||
        inlineLen < CONT_NET__IO_WRITE_SIZE_OFFSET + sizeof(UINT32)) {
        return FALSE;
    }
    memcpy(pSizeInLbs, pExt->metaData + CONT_NET__IO_WRITE_SIZE_OFFSET, sizeof(UINT32));
    memcpy(pFlags, pExt->metaData + flagsOffset, sizeof(UINT32));
    return TRUE;
}

// Steps 4 and 5 for a write whose data and DIF buffers are known: the record
// buffer, then the data and DIF on the wire or kept as local buffers.
static void contNet_AddWriteBuffers(PNetSmallIov pIov, KAVIOCtx *pCtx, UINT32 sizeInLbs, UINT32 flags,
                                    BOOL bIsWriteZero, UINT8 *pData, ContNetBufType dataType, UINT8 *pDif,
                                    ContNetBufType difType)
{
    contNet_HeapBuffer(pIov, CONT_NET__IO_RECORD_SIZE);
    const UINT32 dataBytes = sizeInLbs * CONT_NET__LB_SIZE;
    const UINT32 difBytes = sizeInLbs * CONT__DIF_BYTES_PER_LB;
    if (bIsWriteZero) {
        memset(pData, 0, dataBytes);
        pCtx->localDataBuf = IOBufferElement{pData, dataBytes, dataType};
    } else {
        contNet_AddBuffToIov(pIov, pData, dataBytes, dataType);
    }
    if ((flags & TGT_IO_WR__T10DIF_ATTACHED) && !bIsWriteZero) {
        contNet_AddBuffToIov(pIov, pDif, difBytes, difType);
    } else {
        pCtx->localDifBuf = IOBufferElement{pDif, difBytes, difType};
    }
}

// A test-and-set: its data and guards (compare half, then write half) in
// one primary buffer, and the local compare buffer with its guards from the
// scratch pool, page-aligned: the comparison reads the device into them
// with direct I/O. The scratch is not waited for here: without it nothing
// is taken and the messaging layer tries the receive again.
static void contNet_AllocTestASetBuffers(Cont *pCont, PNetSmallIov pIov, KAVIOCtx *pCtx, UINT32 sizeInLbs,
                                         UINT32 flags)
{
    const UINT32 half = sizeInLbs / 2;
    const UINT32 difLbs = (half * CONT__DIF_BYTES_PER_LB + CONT_NET__LB_SIZE - 1) / CONT_NET__LB_SIZE;
    UINT8 *pCmp = static_cast<UINT8 *>(stmp_Allocate(&stmp_g, half, FALSE, TRUE));
    UINT8 *pCmpDif = pCmp != nullptr ? static_cast<UINT8 *>(stmp_Allocate(&stmp_g, difLbs, FALSE, TRUE)) : nullptr;
    UINT8 *pDif = nullptr;
    UINT8 *pData = pCmpDif != nullptr ? rcacheNetBuf_Allocate(cont_GetCachePrimary(pCont), sizeInLbs, FALSE, &pDif)
                                      : nullptr;
    if (pData == nullptr) {
        if (pCmpDif != nullptr) {
            stmp_Free(&stmp_g, pCmpDif, difLbs, TRUE);
        }
        if (pCmp != nullptr) {
            stmp_Free(&stmp_g, pCmp, half, TRUE);
        }
        return;
    }
    contNet_HeapBuffer(pIov, CONT_NET__IO_RECORD_SIZE);
    contNet_AddBuffToIov(pIov, pData, sizeInLbs * CONT_NET__LB_SIZE, CONT_NET_BUF_TYPE__PRI);
    const IOBufferElement dif = {pDif, sizeInLbs * CONT__DIF_BYTES_PER_LB, CONT_NET_BUF_TYPE__PRI_DIF};
    if (flags & TGT_IO_WR__T10DIF_ATTACHED) {
        contNet_AddBuffToIov(pIov, dif.buffer, dif.sizeInBytes, dif.bufferType);
    } else {
        pCtx->localTestASetDifBuf = dif;
    }
    pCtx->localDataBuf = IOBufferElement{pCmp, half * CONT_NET__LB_SIZE, CONT_NET_BUF_TYPE_STMP};
    pCtx->localDifBuf = IOBufferElement{pCmpDif, half * CONT__DIF_BYTES_PER_LB, CONT_NET_BUF_TYPE_STMP};
}

// Cache memory for a client write (2103, 2107) that the I/O handler lets
// use the read cache; NULL when it must not or the cache has none free.
// A test-and-set keeps to the primary pool: its buffer holds the compare
// half before the written one, and only a buffer of the cache's own making
// can become an entry.
static UINT8 *contNet_AllocCacheWriteBuffer(Cont *pCont, const void *pHeader, UINT32 sizeInLbs, UINT8 **ppDif)
{
    const UINT8 *pRec = static_cast<const Socket_ExtendedHeader *>(pHeader)->metaData;
    CombId combId = 0;
    VolId volId = 0;
    UINT32 offsetInComb = 0;
    static_assert(offsetof(TgtReq_IoWrite, volId) + sizeof(VolId) <= CONT_NET__IO_WRITE_FLAGS_OFFSET,
                  "the receive step read the record up to its flags");
    memcpy(&combId, pRec + offsetof(TgtReq_IoWrite, combId), sizeof(combId));
    memcpy(&volId, pRec + offsetof(TgtReq_IoWrite, volId), sizeof(volId));
    memcpy(&offsetInComb, pRec + offsetof(TgtReq_IoWrite, offsetInComb), sizeof(offsetInComb));
    if (ioh_IsCacheSkip(pCont, volId, combId, sizeInLbs, offsetInComb, TRUE)) {
        return nullptr;
    }
    return rcache_AllocBuffer(cont_GetReadCache(pCont), sizeInLbs, ppDif);
}

// A client write (group 22) into read-cache memory or the primary I/O
// buffers, or a mirrored write (group 23) into the secondary ones. A write
// whose length disagrees with its record is received whole into one heap
// buffer, so that the I/O handler answers it instead of the path stalling
// on it.
static void contNet_AllocWriteBuffers(Cont *pCont, PNetSmallIov pIov, KAVIOCtx *pCtx, UINT32 length, void *pHeader,
                                      BOOL bPrimary)
{
    const UINT32 type = pCtx->msgCode;
    const BOOL bIsWriteZero = type == TGT_MSG_TYPE__IO_WRITE_PRI_ZERO || type == TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
    const BOOL bIsTestASet = type == TGT_MSG_TYPE__IO_WRITE_TEST_A_SET;
    UINT32 cmdSize = 0;
    UINT32 flags = 0;
    const UINT32 flagsOffset = bPrimary ? CONT_NET__IO_WRITE_FLAGS_OFFSET : CONT_NET__IO_WRITE_SEC_FLAGS_OFFSET;
    const UINT32 sizeInLbs = contNet_ReadWriteRecord(pHeader, flagsOffset, &cmdSize, &flags)
                                 ? contNet_GetWriteIoSizeInLbs(length, flags, cmdSize, bIsWriteZero, bIsTestASet)
                                 : 0;
    if (sizeInLbs == 0 || sizeInLbs > RCACHE__MAX_POOL_SIZE_IN_LBS ||
        (bIsWriteZero && length != CONT_NET__IO_RECORD_SIZE)) {
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Write %u of length %u does not match its record (%u LB)", type,
                  length, cmdSize);
        contNet_HeapBuffer(pIov, length);
        return;
    }
    if (bIsTestASet) {
        contNet_AllocTestASetBuffers(pCont, pIov, pCtx, sizeInLbs, flags);
        return;
    }
    UINT8 *pDif = nullptr;
    UINT8 *pData = bPrimary ? contNet_AllocCacheWriteBuffer(pCont, pHeader, sizeInLbs, &pDif) : nullptr;
    if (pData != nullptr) {
        contNet_AddWriteBuffers(pIov, pCtx, sizeInLbs, flags, bIsWriteZero, pData, CONT_NET_BUF_TYPE__RCACHE, pDif,
                                CONT_NET_BUF_TYPE__RCACHE_DIF);
        return;
    }
    RcacheNetBuf *pSet = bPrimary ? cont_GetCachePrimary(pCont) : cont_GetCacheSecondary(pCont);
    pData = rcacheNetBuf_Allocate(pSet, sizeInLbs, FALSE, &pDif);
    if (pData == nullptr) {
        return; // the set has blocked receiving until one of its blocks returns
    }
    contNet_AddWriteBuffers(pIov, pCtx, sizeInLbs, flags, bIsWriteZero, pData,
                            bPrimary ? CONT_NET_BUF_TYPE__PRI : CONT_NET_BUF_TYPE__SEC, pDif,
                            bPrimary ? CONT_NET_BUF_TYPE__PRI_DIF : CONT_NET_BUF_TYPE__SEC_DIF);
}

// A unit of the copy-receive pool without waiting, retried once under the
// root's lock; when the pool is dry twice, receiving is blocked until a
// unit comes back.
static UINT8 *contNet_AllocCopyUnit(Cont *pCont)
{
    MosDynamicMemPool_Buffer unit = {};
    if (mosDynamicMemPool_Alloc(cont_GetCopyRcvPool(pCont), &unit) == MOS_RC__SUCCESS) {
        return static_cast<UINT8 *>(unit.pBuffer);
    }
    mosFastlock_Acquire(&pCont->fastLock);
    if (mosDynamicMemPool_Alloc(cont_GetCopyRcvPool(pCont), &unit) == MOS_RC__SUCCESS) {
        mosFastlock_Release(&pCont->fastLock);
        return static_cast<UINT8 *>(unit.pBuffer);
    }
    if (!pCont->bCopyRcvAllocFailed) {
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Copy receive pool has no resources");
        pCont->bCopyRcvAllocFailed = TRUE;
    }
    net_SetBlockState(&pCont->contNet.net, TRUE);
    mosFastlock_Release(&pCont->fastLock);
    return nullptr;
}

// A copy carries its data on the wire: a zero write has none to receive.
static void contNet_AllocCopyBuffers(Cont *pCont, PNetSmallIov pIov, KAVIOCtx *pCtx, UINT32 length, void *pHeader)
{
    const UINT32 type = pCtx->msgCode;
    const BOOL bIsWriteZero = type == TGT_MSG_TYPE__IO_WRITE_PRI_ZERO || type == TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
    UINT32 cmdSize = 0;
    UINT32 flags = 0;
    const BOOL bRecord = contNet_ReadWriteRecord(pHeader, CONT_NET__IO_WRITE_SEC_FLAGS_OFFSET, &cmdSize, &flags);
    const UINT32 sizeInLbs =
        !bRecord || bIsWriteZero ? 0 : contNet_GetWriteIoSizeInLbs(length, flags, cmdSize, FALSE, FALSE);
    if (sizeInLbs == 0 || sizeInLbs > CONT_NET__MAX_COPY_LBS) {
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Copy write of length %u does not match its record (%u LB)", length,
                  cmdSize);
        contNet_HeapBuffer(pIov, length); // answered by the I/O handler
        return;
    }
    UINT8 *pUnit = contNet_AllocCopyUnit(pCont);
    if (pUnit == nullptr) {
        return;
    }
    contNet_AddWriteBuffers(pIov, pCtx, sizeInLbs, flags, FALSE, pUnit, CONT_NET_BUF_TYPE__COPY_RCV_POOL,
                            pUnit + CONT__TOOTH_DATA_BYTES, CONT_NET_BUF_TYPE__COPY_RCV_POOL_DIF);
}

static BOOL contNet_IsWrite(UINT32 type, BOOL bPrimary)
{
    if (bPrimary) {
        return type == TGT_MSG_TYPE__IO_WRITE_PRI || type == TGT_MSG_TYPE__IO_WRITE_PRI_ZERO ||
               type == TGT_MSG_TYPE__IO_WRITE_TEST_A_SET;
    }
    return type == TGT_MSG_TYPE__IO_WRITE_SEC || type == TGT_MSG_TYPE__IO_WRITE_SEC_ZERO;
}

// Step 2: the memory of a message by its group, header type and type.
static void contNet_ChooseBuffers(Cont *pCont, UINT32 grpId, PNetSmallIov pIov, KAVIOCtx *pCtx, UINT32 length,
                                  UINT32 type, void *pHeader)
{
    switch (grpId) {
    case CONT_NET__RECV_GROUP__CONTROL:
    case CONT_NET__RECV_GROUP__CONTROL_SEC:
    case CONT_NET__RECV_GROUP__KEEPALIVE:
    case CONT_NET__RECV_GROUP__IXO:
    case CONT_NET__RECV_GROUP__WEX:
        contNet_HeapBuffer(pIov, length);
        return;
    case CONT_NET__RECV_GROUP__INI_IO:
        if (contNet_IsWrite(pCtx->msgCode, TRUE)) {
            contNet_AllocWriteBuffers(pCont, pIov, pCtx, length, pHeader, TRUE);
        } else {
            contNet_HeapBuffer(pIov, length);
        }
        return;
    case CONT_NET__RECV_GROUP__TGT_IO_MAIN:
        if (type == SOCKET_HEADER_TYPE__SND_RCV && contNet_IsWrite(pCtx->msgCode, FALSE)) {
            contNet_AllocWriteBuffers(pCont, pIov, pCtx, length, pHeader, FALSE);
        } else if (type == SOCKET_HEADER_TYPE__SND_RCV || type == SOCKET_HEADER_TYPE__NOTIF ||
                   type == SOCKET_HEADER_TYPE__SND_RCV_CB) {
            contNet_HeapBuffer(pIov, length);
        } else {
            MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Bad header type %u", type);
        }
        return;
    case CONT_NET__RECV_GROUP__TGT_IO_COPY:
        if (type == SOCKET_HEADER_TYPE__SND_RCV && length > CONT_NET__COPY_SMALL_MSG_LEN) {
            contNet_AllocCopyBuffers(pCont, pIov, pCtx, length, pHeader);
        } else if (type == SOCKET_HEADER_TYPE__SND_RCV || type == SOCKET_HEADER_TYPE__SND_RCV_CB) {
            contNet_HeapBuffer(pIov, length);
        } else {
            MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Bad header type %u", type);
        }
        return;
    default:
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Bad group %u", grpId);
        return;
    }
}

Mos_RC contNet_AllocBuffer(void *pObjCont, UINT32 grpId, PNetSmallIov pIov, UINT32 length, Context context,
                           UINT32 type, void *pHeader)
{
    Cont *pCont = contNet_Cont(pObjCont);
    void *pMem = nullptr;
    // The pool holds as many contexts as the messaging layer has records for
    // requests and notifications; replies to the server's own requests take
    // one too, so it can run dry for a moment: no buffers then, and the
    // path waits until a context comes back.
    if (mosMemPool_AllocNoWait(&pCont->ioCtxPool, &pMem) != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_MED, "No I/O context for a message of group %u", grpId);
        __atomic_store_n(&pCont->contNet.bIoCtxAllocFailed, TRUE, __ATOMIC_SEQ_CST);
        // One may have come back between the failed try and the mark.
        if (mosMemPool_GetNumOfFreeEntries(&pCont->ioCtxPool) != 0) {
            netPathMgr_Unblock(net_GetPathMgr(&pCont->contNet.net));
        }
        return MOS_RC__SUCCESS;
    }
    KAVIOCtx *pCtx = static_cast<KAVIOCtx *>(pMem);
    memset(pCtx, 0, sizeof(*pCtx));
    pCtx->bRequest = TRUE;
    pCtx->msgCode = (UINT32)context;
    pCtx->rcvGrp = (GlbRcvGrp)grpId;
    const NetIovUserContext userCtx = {pCtx, sizeof(*pCtx), 0};
    netIov_AttachUserCtx(pIov, &userCtx);

    contNet_ChooseBuffers(pCont, grpId, pIov, pCtx, length, type, pHeader);

    if (netIov_lGetSize(pIov) != length) {
        // None, or only part of what the message needs (the heap had no
        // record buffer): what was taken, local buffers and the context
        // included, goes back, and the messaging layer waits.
        contNet_FreeBufferIov(pCont, pIov);
    }
    return MOS_RC__SUCCESS;
}

// ---- Freeing -------------------------------------------------------------------------
// The data buffer that a pending DIF buffer (the one after it) belongs to.
static void contNet_FreeDataWithDif(Cont *pCont, ContNetBufType type, UINT8 *pBuf, UINT32 len, UINT8 *pPendingDif,
                                    ContNetBufType pendingType)
{
    MOS_ASSERT_DESC(len % CONT_NET__LB_SIZE == 0, "I/O buffer not of whole LB");
    const BOOL bPri = type == CONT_NET_BUF_TYPE__PRI;
    MOS_ASSERT_DESC(pPendingDif == nullptr ||
                        pendingType == (bPri ? CONT_NET_BUF_TYPE__PRI_DIF : CONT_NET_BUF_TYPE__SEC_DIF),
                    "DIF of another set pending");
    rcacheNetBuf_Free(bPri ? cont_GetCachePrimary(pCont) : cont_GetCacheSecondary(pCont), pBuf, pPendingDif,
                      len / CONT_NET__LB_SIZE);
}

void contNet_FreeCopyUnit(Cont *pCont, UINT8 *pBuf)
{
    mosFastlock_Acquire(&pCont->fastLock);
    const Mos_RC rc = mosDynamicMemPool_ScanNFree(cont_GetCopyRcvPool(pCont), pBuf);
    MOS_ASSERT_DESC(rc == MOS_RC__SUCCESS, "copy unit not of the copy-receive pool");
    if (pCont->bCopyRcvAllocFailed) {
        pCont->bCopyRcvAllocFailed = FALSE;
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Copy receive pool has resources again");
        net_SetBlockState(&pCont->contNet.net, FALSE);
    }
    mosFastlock_Release(&pCont->fastLock);
}

void contNet_ReleaseCacheIob(Cont *pCont, RCacheIoBuf *pIob)
{
    if (pIob->flags.bReleased) {
        return;
    }
    Cache *pCache = cont_GetReadCache(pCont);
    if (pIob->flags.bCacheMapped) {
        (void)rcache_CompleteBufferUsage(pCache, pIob->devId, pIob->devGenNum, pIob->devOffsetInLbs,
                                         pIob->bufSizeInLbs, &pIob->cacheIov);
    } else if (!pIob->flags.bFoundInCache && pIob->cacheIov.numOfUsedBuffers != 0) {
        // A miss read into cache memory that did not become an entry.
        rcache_FreeBuffer(pCache, static_cast<PUINT8>(netIov_lGet(&pIob->cacheIov, 0)->iov_base),
                          pIob->bufSizeInLbs, TRUE);
    }
    if (pIob->flags.bIsCoalesced && pIob->cacheIovDif.numOfUsedBuffers != 0) {
        rcache_FreeT10DifCoalesceBuffer(pCache, static_cast<PUINT8>(netIov_lGet(&pIob->cacheIovDif, 0)->iov_base));
    }
    pIob->flags.bCacheMapped = 0;
    pIob->flags.bIsCoalesced = 0;
    pIob->flags.bReleased = 1;
}

// Cache memory of a message: the slices of a read give back what their
// descriptor holds (once for all of them); a client write's buffer that did
// not become a cache entry goes back whole.
static void contNet_FreeReadCacheBuf(Cont *pCont, KAVIOCtx *pCtx, UINT8 *pBuf, UINT32 len)
{
    if (pCtx == nullptr || pCtx->pCacheIob == nullptr) {
        // A write received, or half received, that never reached the I/O
        // handler: its buffer is whole and nothing else knows it.
        rcache_FreeBuffer(cont_GetReadCache(pCont), pBuf, len / CONT_NET__LB_SIZE, TRUE);
        return;
    }
    RCacheIoBuf *pIob = pCtx->pCacheIob;
    if (!pIob->flags.bReleased && !pIob->flags.bCacheMapped && !pIob->flags.bFoundInCache &&
        pIob->cacheIov.numOfUsedBuffers == 0) {
        // A client write's buffer that the descriptor never took over.
        rcache_FreeBuffer(cont_GetReadCache(pCont), pBuf, len / CONT_NET__LB_SIZE, TRUE);
        return;
    }
    contNet_ReleaseCacheIob(pCont, pIob);
}

void contNet_FreeBufferIov(Cont *pCont, PNetSmallIov pIov)
{
    KAVIOCtx *pCtx = contNet_GetCtx(pIov);
    if (pCtx != nullptr) {
        contNet_AddLocalBuffsToIov(pIov, pCtx);
    }
    UINT8 *pPendingDif = nullptr;
    ContNetBufType pendingType = CONT_NET_BUF_TYPE__STATIC;
    // Last to first: a DIF buffer always follows its data buffer.
    for (INT32 i = (INT32)pIov->numOfUsedBuffers - 1; i >= 0; i--) {
        UINT8 *pBuf = static_cast<UINT8 *>(pIov->buf[i].iov_base);
        const UINT32 len = (UINT32)pIov->buf[i].iov_len;
        const ContNetBufType type = (ContNetBufType)pIov->bufType[i];
        switch (type) {
        case CONT_NET_BUF_TYPE__STATIC:
        case CONT_NET_BUF_TYPE__COPY_RCV_POOL_DIF:
            break;
        case CONT_NET_BUF_TYPE__NET_ALLOC:
            mos_MemFree(pBuf);
            break;
        case CONT_NET_BUF_TYPE__PRI_DIF:
        case CONT_NET_BUF_TYPE__SEC_DIF:
            MOS_ASSERT_DESC(pPendingDif == nullptr, "two DIF buffers in a row");
            pPendingDif = pBuf;
            pendingType = type;
            break;
        case CONT_NET_BUF_TYPE__PRI:
        case CONT_NET_BUF_TYPE__SEC:
            contNet_FreeDataWithDif(pCont, type, pBuf, len, pPendingDif, pendingType);
            pPendingDif = nullptr;
            break;
        case CONT_NET_BUF_TYPE__COPY_RCV_POOL:
            contNet_FreeCopyUnit(pCont, pBuf);
            break;
        case CONT_NET_BUF_TYPE__COPY_SND_POOL:
            MOS_ASSERT(mosDynamicMemPool_ScanNFree(cont_GetCopySndPool(pCont), pBuf) == MOS_RC__SUCCESS);
            break;
        case CONT_NET_BUF_TYPE_STMP:
            stmp_Free(&stmp_g, pBuf, (len + CONT_NET__LB_SIZE - 1) / CONT_NET__LB_SIZE, TRUE);
            break;
        case CONT_NET_BUF_TYPE__RCACHE:
            contNet_FreeReadCacheBuf(pCont, pCtx, pBuf, len);
            break;
        case CONT_NET_BUF_TYPE__RCACHE_DIF:
            break; // the shadow of cache memory: it goes with its data
        case CONT_NET_BUF_TYPE__RCACHE_T10DIF_COALESCE:
            rcache_FreeT10DifCoalesceBuffer(cont_GetReadCache(pCont), pBuf);
            break;
        default:
            MOS_PANIC("buffer of an unknown kind in a message");
        }
    }
    MOS_ASSERT_DESC(pPendingDif == nullptr, "DIF buffer without its data");
    netIov_Reset(pIov);
    if (pCtx != nullptr && pCtx->bRequest) {
        memset(pCtx, 0, sizeof(*pCtx));
        mosMemPool_Free(&pCont->ioCtxPool, pCtx);
        if (__atomic_exchange_n(&pCont->contNet.bIoCtxAllocFailed, FALSE, __ATOMIC_SEQ_CST)) {
            netPathMgr_Unblock(net_GetPathMgr(&pCont->contNet.net));
        }
    }
    netIov_ResetUserCtx(pIov);
}

void contNet_TraceReceivePools(Cont *pCont)
{
    PNet pNet = &pCont->contNet.net;
    MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW,
              "Receive pools: records free %u of %u, I/O contexts free %u of %u",
              mosMemPool_GetNumOfFreeEntries(&pNet->recvMsgPool), mosMemPool_GetSize(&pNet->recvMsgPool),
              mosMemPool_GetNumOfFreeEntries(&pCont->ioCtxPool), mosMemPool_GetSize(&pCont->ioCtxPool));
}

void contNet_FreeBuffer(void *pObjCont, UINT32 grpId, PNetSmallIov pIov)
{
    MOS_ASSERT_DESC(grpId >= CONT_NET__RECV_GROUP__CONTROL && grpId < CONT_NET__RECV_GROUP__COUNT,
                    "buffers freed for a group without buffers");
    contNet_FreeBufferIov(contNet_Cont(pObjCont), pIov);
}

// ---- Control messages ---------------------------------------------------------------
// The record of a control message: control groups receive into one heap
// buffer (or none for an empty payload).
static void contNet_ControlRecord(PNetRpcData pReq, const UINT8 **ppMsg, UINT32 *pMsgLen)
{
    *ppMsg = nullptr;
    *pMsgLen = 0;
    if (pReq->iov.numOfUsedBuffers == 1) {
        *ppMsg = static_cast<const UINT8 *>(pReq->iov.buf[0].iov_base);
        *pMsgLen = (UINT32)pReq->iov.buf[0].iov_len;
    }
}

// The kind of process at the other end of a connection; NONE for one that
// is gone, which then passes only the checks open to every connection.
static NetOwnerType contNet_OwnerTypeOf(ContNet *pContNet, HNetCon hCon)
{
    NetOwnerType ownerType = NET_OWNER_TYPE__NONE;
    if (net_GetConOwnerType(&pContNet->net, hCon, &ownerType) != MOS_RC__SUCCESS) {
        ownerType = NET_OWNER_TYPE__NONE;
    }
    return ownerType;
}

// Runs a control request and sends its reply at once, blocking.
static void contNet_HandleControlRequest(Cont *pCont, HNetCon hCon, PNetRpcData pReq)
{
    ContNet *pContNet = &pCont->contNet;
    NetRpcMsg resp;
    PNetRpcData pRes = netRecvGroup_InitResponse(&pContNet->net, &resp, pReq, TRUE);
    const UINT8 *pMsg = nullptr;
    UINT32 msgLen = 0;
    contNet_ControlRecord(pReq, &pMsg, &msgLen);
    const UINT32 msgType = pReq->context;
    ContCmdRsp rsp;
    contCmd_ExecuteFrom(pCont, msgType, pMsg, msgLen, hCon, contNet_OwnerTypeOf(pContNet, hCon), pReq->senderVersion,
                        &rsp);
    pRes->context = rsp.context;
    for (UINT32 i = 0; i < rsp.numBufs; i++) {
        contNet_AddBuffToIov(&pRes->iov, rsp.pBufs[i], rsp.bufLens[i], CONT_NET_BUF_TYPE__NET_ALLOC);
    }
    const Mos_RC rc = netRecvGroup_SendResponse(&pContNet->net, &resp, pReq, TRUE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_TGT_NET, "WARNING: Failed to send response for %u, with RC: %s", msgType,
                  MOS_RC__GET_STR(rc));
    }
    // The reply's buffers are freed whether it was sent or not.
    contNet_FreeBufferIov(pCont, &pRes->iov);
    netMsgSndAsync_Destroy(&resp);
}

Mos_RC contNet_RecvNotif(void *pObjCont, PNetRpcData pReq)
{
    Cont *pCont = contNet_Cont(pObjCont);
    const UINT8 *pMsg = nullptr;
    UINT32 msgLen = 0;
    contNet_ControlRecord(pReq, &pMsg, &msgLen);
    // A received notification lives in the messaging layer's record of it,
    // which names its connection.
    const HNetCon hCon = MOS_START_OF_STRUCT(pReq, NetMsgRcv, req)->hCon;
    ContCmdRsp rsp;
    contCmd_ExecuteFrom(pCont, pReq->context, pMsg, msgLen, hCon, contNet_OwnerTypeOf(&pCont->contNet, hCon),
                        pReq->senderVersion, &rsp);
    contCmdRsp_Free(&rsp); // a notification has no reply
    contNet_FreeBufferIov(pCont, &pReq->iov);
    return MOS_RC__SUCCESS;
}

void contNet_RecvRequest(HNetCon hCon, void *pObjCont, PNetRpcData pReq)
{
    contNet_HandleControlRequest(contNet_Cont(pObjCont), hCon, pReq);
}

// ---- I/O messages --------------------------------------------------------------------
void contNet_SendIOResponse(Cont *pCont, PNetRpcData pRes, PNetRpcData pReq)
{
    PNet pNet = &pCont->contNet.net;
    NetRpcMsg resp;
    PNetRpcData pOut = netRecvGroup_InitResponse(pNet, &resp, pReq, TRUE);
    pOut->context = pRes->context;
    netIov_Copy(&pOut->iov, &pRes->iov);
    const UINT32 msgType = pReq->context; // the request is gone once the reply is sent
    MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_HIGH, "Sending IO Response to client: pReq=%p, pRes=%p", (void *)pReq,
              (void *)pRes);
    const Mos_RC rc = netRecvGroup_SendResponse(pNet, &resp, pReq, TRUE);
    if (rc != MOS_RC__SUCCESS) {
        MOS_ERROR(MOS_COMP_TGT_NET, "WARNING: Failed to send response for %u, with RC: %s", msgType,
                  MOS_RC__GET_STR(rc));
    }
    contNet_FreeBufferIov(pCont, &pOut->iov);
    netMsgSndAsync_Destroy(&resp);
}

// The reply context of a received data-path message: an empty reply, the
// request's locally supplied buffers in its vector, and one descriptor
// through which cache memory in the request (a client write) or the reply
// (slices of a read) is given back.
static void contNet_PrepareIoRes(PNetRpcData pReq, NetRpcData *pRes, IohResp *pIoRes, BOOL bNotif)
{
    KAVIOCtx *pCtx = contNet_GetCtx(&pReq->iov);
    if (pCtx != nullptr) {
        contNet_AddLocalBuffsToIov(&pReq->iov, pCtx);
    }
    memset(static_cast<void *>(pRes), 0, sizeof(*pRes));
    netIov_Reset(&pRes->iov);
    memset(static_cast<void *>(pIoRes), 0, sizeof(*pIoRes));
    pIoRes->pRes = pRes;
    pIoRes->pReq = pReq;
    pIoRes->bNotif = bNotif;
    rcacheIoBuf_Init(&pIoRes->cacheIob);
    pIoRes->ioCtx.rcvGrp = pCtx != nullptr ? pCtx->rcvGrp : (GlbRcvGrp)pReq->grpId;
    pIoRes->ioCtx.msgCode = pReq->context;
    pIoRes->ioCtx.pCacheIob = &pIoRes->cacheIob;
    if (pCtx != nullptr) {
        pCtx->pCacheIob = &pIoRes->cacheIob;
    }
    const NetIovUserContext resCtx = {&pIoRes->ioCtx, (UINT32)sizeof(pIoRes->ioCtx), 0};
    netIov_AttachUserCtx(&pRes->iov, &resCtx);
}

// The vectors of a reply context, whose buffers are gone (or went with a
// held reply's copy).
static void contNet_DestroyIoRes(NetRpcData *pRes, IohResp *pIoRes)
{
    netIov_Destroy(&pRes->iov);
    netIov_Destroy(&pIoRes->cacheIob.cacheIov);
    netIov_Destroy(&pIoRes->cacheIob.cacheIovDif);
}

// A data-path request: the I/O handler fills the reply; it leaves now
// unless a quiesced volume holds it (the volume sends it, and frees the
// buffers, when the quiesce ends).
void contNet_RecvIORequest(HNetCon hCon, void *pObjCont, PNetRpcData pReq)
{
    Cont *pCont = contNet_Cont(pObjCont);
    NetRpcData res;
    IohResp ioRes;
    contNet_PrepareIoRes(pReq, &res, &ioRes, FALSE);
    ioh_NewRequest(pCont, pReq, &ioRes, hCon);
    if (!ioRes.bDelayResp) {
        contNet_SendIOResponse(pCont, &res, pReq);
    }
    contNet_DestroyIoRes(&res, &ioRes);
}

// A data-path notification (a partner's spare-tooth notice among them):
// handled as a request whose reply is never sent. The connection goes with
// it, so that the types only data servers may send are still refused to
// anyone else.
Mos_RC contNet_RecvIONotif(void *pObjCont, PNetRpcData pReq)
{
    Cont *pCont = contNet_Cont(pObjCont);
    const HNetCon hCon = MOS_START_OF_STRUCT(pReq, NetMsgRcv, req)->hCon;
    NetRpcData res;
    IohResp ioRes;
    contNet_PrepareIoRes(pReq, &res, &ioRes, TRUE);
    ioh_NewRequest(pCont, pReq, &ioRes, hCon);
    MOS_ASSERT_DESC(!ioRes.bDelayResp, "a notification's reply held");
    contNet_FreeBufferIov(pCont, &pReq->iov);
    contNet_FreeBufferIov(pCont, &res.iov);
    contNet_DestroyIoRes(&res, &ioRes);
    return MOS_RC__SUCCESS;
}

// Echoes of keep-alives come on the keep-alive group; the peer groups that
// share this receiver take nothing of it yet and only free their buffers.
static Mos_RC contNet_RecvKeepAliveNotif(void *pObjCont, PNetRpcData pReq)
{
    Cont *pCont = contNet_Cont(pObjCont);
    if (pReq->grpId == CONT_NET__RECV_GROUP__KEEPALIVE && pReq->iov.numOfUsedBuffers == 1) {
        (void)kalive_RecvEcho(&pCont->rud.kalive, pReq->context, pReq->iov.buf[0].iov_base,
                              (UINT32)pReq->iov.buf[0].iov_len, pCont->runId);
    }
    contNet_FreeBufferIov(pCont, &pReq->iov);
    return MOS_RC__SUCCESS;
}

static void contNet_RecvRpcResponse(void *, PNetRpcMsg)
{
    MOS_PANIC("asynchronous reply: the server waits for its requests");
}

static void contNet_SendAsyncDone(void *, PNetRpcMsg)
{
    MOS_PANIC("asynchronous send completion: the server sends synchronously");
}

static BOOL contNet_RecvIORequestIsRead(void *pObjCont, PNetRpcData pReq)
{
    return ioh_NewRequestIsRead(contNet_Cont(pObjCont), pReq);
}

// ---- Connections --------------------------------------------------------------------
Mos_RC contNet_NewConArrived(void *pObjNet, ConId conId, NetOwnerType ownerType, PNetConCallback *ppConCB,
                             BOOL *pbPrivileged)
{
    ContNet *pContNet = static_cast<ContNet *>(pObjNet);
    switch (ownerType) {
    case NET_OWNER_TYPE__TGT:
        *pbPrivileged = TRUE;
        break;
    case NET_OWNER_TYPE__INI:
    case NET_OWNER_TYPE__RUD:
    case NET_OWNER_TYPE__RUD_S:
    case NET_OWNER_TYPE__WEX:
        *pbPrivileged = FALSE;
        break;
    default:
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_LOW, "Connection %lx of owner type %s refused", conId,
                  NET_OWNER_TYPE__GET_STR(ownerType));
        return MOS_RC__INVALID;
    }
    *ppConCB = &pContNet->netConCB;
    return MOS_RC__SUCCESS;
}

// Events of peer servers go to their peer object (none: a peer the manager
// has not listed yet, or one being removed); the installation agent is not
// part of this server yet, and events of clients, managers and the storage
// management service are not wanted.
static ContTgt *contNet_AcquirePeer(void *pObjCont, ConId conId, NetOwnerType ownerType)
{
    return ownerType == NET_OWNER_TYPE__TGT ? cont_AcquireTgt(contNet_Cont(pObjCont), conId) : nullptr;
}

static void contNet_ConnectedNotif(void *pObjCont, HNetCon hCon, ConId conId, NetOwnerType ownerType,
                                   PNetConChannelData pChanData)
{
    MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_MED, "Con %lx (%s) connected, handle %lx", conId,
              NET_OWNER_TYPE__GET_STR(ownerType), (UINT64)hCon);
    ContTgt *pTgt = contNet_AcquirePeer(pObjCont, conId, ownerType);
    if (pTgt != nullptr) {
        contTgt_ConnectedNotif(pTgt, hCon, pChanData);
        cont_ReleaseTgt(contNet_Cont(pObjCont), pTgt);
    }
}

static void contNet_DisconnectedNotif(void *pObjCont, HNetCon hCon, ConId conId, NetOwnerType ownerType,
                                      PNetConChannelData pChanData)
{
    MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_MED, "Con %lx disconnected", conId);
    ContTgt *pTgt = contNet_AcquirePeer(pObjCont, conId, ownerType);
    if (pTgt != nullptr) {
        contTgt_DisconnectedNotif(pTgt, hCon, pChanData);
        cont_ReleaseTgt(contNet_Cont(pObjCont), pTgt);
    }
}

static void contNet_VersionDiscoveryNotif(void *pObjCont, HNetCon, ConId conId, UINT32)
{
    ContTgt *pTgt = cont_AcquireTgt(contNet_Cont(pObjCont), conId);
    if (pTgt != nullptr) {
        contTgt_UpdatePeerVersion(pTgt);
        cont_ReleaseTgt(contNet_Cont(pObjCont), pTgt);
    }
}

static void contNet_OscillationNotif(void *pObjCont, HNetCon, ConId conId, NetOscType oscType,
                                     const NetAddress *pAddr)
{
    ContTgt *pTgt = cont_AcquireTgt(contNet_Cont(pObjCont), conId);
    if (pTgt != nullptr) {
        contTgt_OscillationNotif(pTgt, oscType, pAddr);
        cont_ReleaseTgt(contNet_Cont(pObjCont), pTgt);
    }
}

HNetCon contNet_AllocCon(ContNet *pContNet, ConId conId, const NetCon_RemoteHosts *pHosts)
{
    return net_AllocClientConList(&pContNet->net, conId, NET_OWNER_TYPE__TGT, &pContNet->netConCB, pHosts, nullptr);
}

static void contNet_OnRcvBufferAllocFailure(void *pArg)
{
    mosOscCnt_FailureOccurrence(&contNet_Cont(pArg)->rcvBufferAllocFailureOscCnt, 1);
}

static void contNet_OnNetPausedToggle(void *pArg)
{
    mosOscCnt_FailureOccurrence(&contNet_Cont(pArg)->netPauseToggleOscCnt, 1);
}

// ---- The instance and its groups --------------------------------------------------------
typedef struct _ContNetGroupRow {
    GlbRcvGrp grpId;
    Mos_RC (*pRecvNotifFunc)(void *, PNetRpcData);
    void (*pRecvRequestFunc)(HNetCon, void *, PNetRpcData);
    BOOL (*pRecvRequestIsReadFunc)(void *, PNetRpcData);
    const UINT64 *pWorkers; // NULL: no workers
    const UINT16 *pPerfWorkers;
    UINT32 classType;
    UINT32 maxDataLen; // what the group's messages can be
} ContNetGroupRow;

static UINT32 contNet_Workers(const ContNetGroupRow &row)
{
    if (row.pWorkers != nullptr) {
        return (UINT32)*row.pWorkers;
    }
    return row.pPerfWorkers != nullptr ? *row.pPerfWorkers : 0;
}

static void contNet_InitGroups(Cont *pCont, ContNet *pContNet)
{
    const TgtConfParam &p = tgtInitParam_G;
    const TgtPerfParam &perf = tgtPerfInitParam_G;
    const ContNetGroupRow rows[] = {
        {CONT_NET__RECV_GROUP__CONTROL, contNet_RecvNotif, contNet_RecvRequest, nullptr, &p.threadCont, nullptr,
         MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_CTRL, CONT_NET__MAX_CONTROL_MSG_LEN},
        {CONT_NET__RECV_GROUP__CONTROL_SEC, contNet_RecvNotif, contNet_RecvRequest, nullptr, &p.threadContSecond,
         nullptr, MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_CTRL_SEC, CONT_NET__MAX_CONTROL_MSG_LEN},
        {CONT_NET__RECV_GROUP__INI_IO, contNet_RecvNotif, contNet_RecvIORequest, contNet_RecvIORequestIsRead, nullptr,
         &perf.threadIniIo, MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_INI_IO, CONT_NET__MAX_IO_MSG_LEN},
        {CONT_NET__RECV_GROUP__TGT_IO_MAIN, contNet_RecvIONotif, contNet_RecvIORequest, contNet_RecvIORequestIsRead,
         nullptr, &perf.threadTgtIoMain, MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_IO_MAIN, CONT_NET__MAX_IO_MSG_LEN},
        {CONT_NET__RECV_GROUP__TGT_IO_COPY, contNet_RecvIONotif, contNet_RecvIORequest, contNet_RecvIORequestIsRead,
         nullptr, &perf.threadTgtIoCopy, MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_IO_COPY, CONT_NET__MAX_IO_MSG_LEN},
        {CONT_NET__RECV_GROUP__KEEPALIVE, contNet_RecvKeepAliveNotif, contNet_RecvIORequest, nullptr,
         &p.threadKeepalive, nullptr, MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_KEEP_ALIVE,
         CONT_NET__MAX_KEEPALIVE_MSG_LEN},
        {CONT_NET__RECV_GROUP__IXO, contNet_RecvKeepAliveNotif, contNet_RecvRequest, nullptr, &p.threadIxo, nullptr,
         MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_IXO, CONT_NET__MAX_CONTROL_MSG_LEN},
        {CONT_NET__RECV_GROUP__WEX, contNet_RecvKeepAliveNotif, contNet_RecvRequest, nullptr, &p.threadWex, nullptr,
         MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_TGT_WEX, CONT_NET__MAX_CONTROL_MSG_LEN},
        {CONT_NET__RECV_GROUP__RUD_CONTROL, contNet_RecvNotif, contNet_RecvRequest, nullptr, nullptr, nullptr,
         MOS_UMT_CLASS_TYPE__NET_RECV_GRP_COMMON_RUD_CONTROL, CONT_NET__MAX_CONTROL_MSG_LEN},
    };
    for (const ContNetGroupRow &row : rows) {
        NetRecvGrpCallback cb = {};
        cb.pAllocBufferFunc = contNet_AllocBuffer;
        cb.pFreeBufferFunc = contNet_FreeBuffer;
        cb.pRecvNotifFunc = row.pRecvNotifFunc;
        cb.pRecvRequestFunc = row.pRecvRequestFunc;
        cb.pRecvRequestIsReadFunc = row.pRecvRequestIsReadFunc;
        cb.pRecvRpcResponseFunc = contNet_RecvRpcResponse;
        cb.pSendAsyncDoneFunc = contNet_SendAsyncDone;
        cb.pObjCont = pCont;
        PNetRecvGroup pGroup = net_AllocRecvGroup(&pContNet->net, row.grpId, &cb, tgt_GetUmtClassId(row.classType));
        MOS_ASSERT_DESC(pGroup != nullptr, "receive group not allocated");
        pContNet->recvGroupArr[row.grpId] = pGroup;
        netRecvGroup_SetMaxDataLen(pGroup, row.maxDataLen);
        const UINT32 workers = contNet_Workers(row);
        if (workers != 0) {
            netRecvGroup_SetNumOfWorkers(pGroup, workers);
        }
    }
}

// ---- Messages to the manager ------------------------------------------------------
// One message on the registered manager's connection, blocking: a
// notification's send result; a request's answer, MOS_RC__TIMEOUT for any
// failure of the exchange (no manager, send error, no reply within a second).
static Mos_RC contNet_SendToRud(Cont *pCont, NetMsgType type, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                                UINT32 bodyLen)
{
    const BOOL bRequest = type == NET_MSG_TYPE__SNDRCV;
    const HNetCon hCon = __atomic_load_n(&pCont->hRudCon, __ATOMIC_ACQUIRE);
    if (hCon == NET_CON__INVALID_HCON) {
        return bRequest ? MOS_RC__TIMEOUT : MOS_RC__NOT_CONN;
    }
    PNet pNet = &pCont->contNet.net;
    NetRpcMsg msg;
    PNetRpcData pData = netMsgSndAsync_Init(&msg, pNet, type, TRUE, nullptr);
    pData->context = msgType;
    pData->grpId = rudRecvGroup;
    if (bodyLen != 0) {
        netIov_AddBuffer(&pData->iov, const_cast<void *>(pBody), bodyLen, NET_IOV_BUF_TYPE__STATIC);
    }
    Mos_RC rc;
    if (bRequest) {
        rc = netRpc_SendRequestWithTO(pNet, hCon, &msg, TRUE, MOS_TIMER_QUEUE_ID__1SEC);
        rc = rc == MOS_RC__SUCCESS ? (Mos_RC)msg.msgSnd.rpcRes.context : MOS_RC__TIMEOUT;
        contNet_FreeBufferIov(pCont, &msg.msgSnd.rpcRes.iov);
    } else {
        rc = netRpc_SendNotification(pNet, hCon, &msg, TRUE);
    }
    netIov_Reset(&msg.msgSnd.rpcReq.iov); // the body stays the caller's
    netMsgSndAsync_Destroy(&msg);
    if (rc != MOS_RC__SUCCESS) {
        MOS_TRACE(MOS_COMP_TGT_NET, MOS_FREQ_MED, "Message %u to the manager on con %lx: %s", msgType, (UINT64)hCon,
                  MOS_RC__GET_STR(rc));
    }
    return rc;
}

static Mos_RC contNet_SendNotifToRud(Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                                     UINT32 bodyLen)
{
    return contNet_SendToRud(pCont, NET_MSG_TYPE__NOTIFICATION, msgType, rudRecvGroup, pBody, bodyLen);
}

static Mos_RC contNet_SendRequestToRud(Cont *pCont, UINT32 msgType, UINT32 rudRecvGroup, const void *pBody,
                                       UINT32 bodyLen)
{
    return contNet_SendToRud(pCont, NET_MSG_TYPE__SNDRCV, msgType, rudRecvGroup, pBody, bodyLen);
}

void contNet_Init(Cont *pCont, ContNet *pContNet, ConId myConId, BOOL bInitRecvGrps)
{
    const ContRudSendOps sendOps = {contNet_SendNotifToRud, contNet_SendRequestToRud};
    contRud_SetSendOps(&pCont->rud, &sendOps);
    memset(static_cast<void *>(pContNet), 0, sizeof(*pContNet));
    pContNet->netConCB = NetConCallback{contNet_ConnectedNotif,        contNet_DisconnectedNotif,
                                        nullptr,                       contNet_VersionDiscoveryNotif,
                                        contNet_OscillationNotif,      pCont};
    mosFastlock_Create(&pContNet->fastLock, CONT_NET__LOCK_ID);
    NetCallback cb;
    NET_CALLBACK__INIT(&cb, contNet_NewConArrived, pContNet);
    cb.pOnRcvBufferAllocFailureFunc = contNet_OnRcvBufferAllocFailure;
    cb.pOnRcvBufferAllocFailureArg = pCont;
    cb.pOnNetPausedToggleFunc = contNet_OnNetPausedToggle;
    cb.pOnNetPausedToggleArg = pCont;
    const NetOwnerType ownerType = myConId == CONT_NET__RUD_S_CON_ID ? NET_OWNER_TYPE__RUD_S : NET_OWNER_TYPE__TGT;
    NetConfParam conf = tgtInitParam_G.netParam;
    net_Init(&pContNet->net, nullptr, &cb, CONT_NET__RECV_GROUP__COUNT, myConId, ownerType, &conf);
    if (bInitRecvGrps) {
        contNet_InitGroups(pCont, pContNet);
    }
    net_SetPollTimerQs(&pContNet->net, MOS_TIMER_QUEUE_ID__100MILLI, MOS_TIMER_QUEUE_ID__5MIN);
}

Mos_RC contNet_Start(ContNet *pContNet, Port port)
{
    return net_Start(&pContNet->net, port);
}

void contNet_UpdateConId(ContNet *pContNet, ConId conId)
{
    net_UpdateConId(&pContNet->net, conId);
}

Port contNet_GetListenPort(ContNet *pContNet)
{
    return pContNet->net.listenPort;
}
