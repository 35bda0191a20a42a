/*
 * Builds and takes apart lists of message buffers that the kernel can read or write as one iovec
 * array. Payload buffers enter through netIov_AddBufferInIndex, which checks them, updates the
 * running total and switches a full inline vector to an overflow area. Other code reaches the
 * slots through netBuf, buf and bufType, so it works alike in both layouts. Vectors share the pool
 * in netIovParams_G, which must outlive the areas taken from it. Each vector needs netIov_Reset
 * before other calls and netIov_Destroy at the end.
 */
#include "usr/mos_net_iov.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mos_diag_counters.h"
#include "usr/linux/mos_mem.h"
#include "usr/mos_trace.h"

// Static storage starts as zero, so bUseMemPool is FALSE until netIovInfo_Init runs and
// netIov_TakeArea goes straight to the allocator.
NetSmallIovInfo netIovParams_G;

// The length check spells the limit out so that a panic record shows it as
// the product it is; the two must stay one value.
static_assert(512 * NET_IOV__LBS_PER_MIB * NET_IOV__LB_SIZE == NET_IOV__MAX_BUF_LEN);
// Peers' tools name the counter by its number.
static_assert(MOS_DIAG_COUNTER__NETSMALLIOV_LARGE == 193);

// --- Layer -----------------------------------------------------------------------

Mos_RC netIovInfo_Init(const MosNetSmallIov_InitParams *pParams)
{
    static const MosNetSmallIov_InitParams defaults = {TRUE, NET_IOV__DEFAULT_POOL_SIZE};
    // A second start without netIovInfo_Destroy in between would create a pool over the live one.
    MOS_ASSERT(!netIovParams_G.bUseMemPool);
    if (pParams == nullptr) {
        pParams = &defaults;
    }
    __atomic_store_n(&netIovParams_G.numPoolFallbacks, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&netIovParams_G.bWarnedExhausted, FALSE, __ATOMIC_RELAXED);
    if (pParams->bUseMemPool) {
        mosMemPool_CreateEx(&netIovParams_G.mempool, NET_IOV__POOL_NAME, nullptr, nullptr,
                            sizeof(MosNetIovDynamicData), pParams->memPoolSize, 0, FALSE,
                            MOS_TIMER__FREE_HANDLER_LIST);
        // Set only once the pool exists, because netIov_TakeArea uses the pool as soon as it sees
        // this flag.
        netIovParams_G.bUseMemPool = TRUE;
    }
    return MOS_RC__SUCCESS;
}

void netIovInfo_Destroy(void)
{
    // Without a pool this does nothing, so the call is harmless after a start with bUseMemPool
    // FALSE or when repeated.
    if (netIovParams_G.bUseMemPool) {
        mosMemPool_Destroy(&netIovParams_G.mempool);
        netIovParams_G.bUseMemPool = FALSE;
    }
}

UINT64 netIovInfo_GetNumPoolFallbacks(void)
{
    return __atomic_load_n(&netIovParams_G.numPoolFallbacks, __ATOMIC_RELAXED);
}

// --- Overflow areas --------------------------------------------------------------

// The add operations have no failure path, so an empty pool cannot refuse:
// the area comes from the allocator instead. One warning per pool says the
// configured size is too small; later fallbacks are only counted, so that a
// pool that stays short does not flood the error file.
static void netIov_NotePoolFallback(void)
{
    __atomic_add_fetch(&netIovParams_G.numPoolFallbacks, 1, __ATOMIC_RELAXED);
    // The exchange returns the old value, so when several threads find the pool empty at once only
    // the one that saw FALSE prints the warning.
    if (!__atomic_exchange_n(&netIovParams_G.bWarnedExhausted, TRUE, __ATOMIC_RELAXED)) {
        MOS_WARNING(MOS_COMP_MOS, "Pool %s of %u I/O vector overflow areas is empty; "
                                  "further areas come from the general allocator",
                    NET_IOV__POOL_NAME, mosMemPool_GetSize(&netIovParams_G.mempool));
    }
}

// Returns an area whose slots are not cleared; only origin is set. The caller fills the slots it
// needs before they are read.
static MosNetIovDynamicData *netIov_TakeArea(void)
{
    if (netIovParams_G.bUseMemPool) {
        void *pBlock = nullptr;
        const Mos_RC rc = mosMemPool_AllocNoWait(&netIovParams_G.mempool, &pBlock);
        if (rc == MOS_RC__SUCCESS) {
            MosNetIovDynamicData *pArea = static_cast<MosNetIovDynamicData *>(pBlock);
            pArea->origin = NET_IOV_AREA__FROM_POOL;
            return pArea;
        }
        // An empty pool is the one failure that leads to the allocator; any other result ends the
        // process.
        MOS_ASSERT(rc == MOS_RC__NO_RESOURCES);
        netIov_NotePoolFallback();
    }
    MosNetIovDynamicData *pArea = static_cast<MosNetIovDynamicData *>(MOS_MEM_MALLOC(sizeof(MosNetIovDynamicData)));
    pArea->origin = NET_IOV_AREA__FROM_ALLOCATOR;
    return pArea;
}

// Goes by the mark in the area, not by the current pool setting: a vector that overflowed before
// netIovInfo_Init holds an allocator area even though a pool exists now.
static void netIov_GiveBackArea(MosNetIovDynamicData *pArea)
{
    switch (pArea->origin) {
    case NET_IOV_AREA__FROM_POOL:
        MOS_ASSERT(netIovParams_G.bUseMemPool);
        mosMemPool_Free(&netIovParams_G.mempool, pArea);
        break;
    case NET_IOV_AREA__FROM_ALLOCATOR:
        mos_MemFree(pArea);
        break;
    default:
        MOS_PANIC("I/O vector overflow area of unknown origin");
    }
}

// Header slot and buffer i keep their slot numbers (0 and i + 1), so the
// array stays one contiguous run for readv/writev.
static void netIov_MoveToDynamic(NetSmallIov *pIov)
{
    MOS_ASSERT(!pIov->bIsDynamic && pIov->numOfUsedBuffers <= NET_IOV__SMALL_BUFFERS);
    MosNetIovDynamicData *pArea = netIov_TakeArea();
    // Both copies must come before dynamicData is set: the pointer shares a union with staticIov,
    // and storing it overwrites the start of slot 0.
    memcpy(pArea->Buf, pIov->staticIov, sizeof(pIov->staticIov));
    memcpy(pArea->BufType, pIov->staticBufType, sizeof(pIov->staticBufType));
    pIov->dynamicData = pArea;
    // These three pointers still lead to the inline arrays, whose memory now holds the area
    // pointer, so all of them must be switched together.
    pIov->netBuf = &pArea->Buf[0];
    pIov->buf = &pArea->Buf[NET_IOV__NET_HEADER_SLOTS];
    pIov->bufType = &pArea->BufType[0];
    pIov->bIsDynamic = TRUE;
    mosDiagCounters_Count(MOS_DIAG_COUNTER__NETSMALLIOV_LARGE);
}

// --- Life ------------------------------------------------------------------------

void netIov_Reset(NetSmallIov *pIov)
{
    // Reads the mark before anything is written, so the memory must be zeroed or hold a former
    // vector. A bit copy of a live vector has the mark but the wrong address, and netIov_Destroy
    // stops on it rather than give the same area back twice.
    if (pIov->initializedMagic == NET_IOV__MAGIC) {
        netIov_Destroy(pIov);
    }
    memset(static_cast<void *>(pIov), 0, sizeof(*pIov));
    pIov->initializedMagic = NET_IOV__MAGIC;
    pIov->localityMagic = pIov;
    pIov->netBuf = &pIov->staticIov[0];
    pIov->buf = &pIov->staticIov[NET_IOV__NET_HEADER_SLOTS];
    pIov->bufType = &pIov->staticBufType[0];
}

void netIov_Destroy(NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_TRACE(MOS_COMP_MOS, MOS_FREQ_HIGH, "(%p) - num of used: %d (net =%d), bIsDynamic: %d", (void *)pIov,
              pIov->numOfUsedBuffers, pIov->numOfNetBufs, pIov->bIsDynamic);
    if (pIov->bIsDynamic) {
        netIov_GiveBackArea(pIov->dynamicData);
        pIov->dynamicData = nullptr;
        pIov->bIsDynamic = FALSE;
    }
    // With the mark gone, a second netIov_Destroy or any other checked call fails, while
    // netIov_Reset accepts the vector again.
    pIov->initializedMagic = 0;
}

// --- Buffers ---------------------------------------------------------------------

// Every buffer may be as large as the limit, so a full vector could pass
// 4 GiB: the total must not wrap.
static void netIov_AddToTotal(NetSmallIov *pIov, UINT32 len)
{
    // Compares with the room left, since the sum itself could wrap. Seven buffers of 536870912
    // bytes total 3758096384 and leave room for 536870911, so an eighth of that size fails.
    MOS_ASSERT(len <= UINT32_MAX - pIov->totalSizeOfData);
    pIov->totalSizeOfData += len;
}

static void netIov_SubFromTotal(NetSmallIov *pIov, UINT64 len)
{
    // Checked at 64 bits before the cast below; a length that passes is no larger than a 32-bit
    // total, so the cast loses nothing.
    MOS_ASSERT(len <= pIov->totalSizeOfData);
    pIov->totalSizeOfData -= (UINT32)len;
}

void netIov_AddBufferInIndex(NetSmallIov *pIov, void *pBuff, UINT32 len, UINT32 bufType, UINT32 index)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(!(pIov->numOfUsedBuffers == NET_IOV__SIZE_OF_ARRAY));
    MOS_ASSERT(pBuff != nullptr);
    MOS_ASSERT(len != 0);
    MOS_ASSERT(!(len > 512 * NET_IOV__LBS_PER_MIB * NET_IOV__LB_SIZE));
    MOS_ASSERT(bufType <= 0xFF);
    MOS_ASSERT(index <= pIov->numOfUsedBuffers);
    netIov_AddToTotal(pIov, len);
    // Must happen before the slots are shifted: the sixth buffer has no inline slot, and the move
    // changes where buf and bufType point.
    if (!pIov->bIsDynamic && pIov->numOfUsedBuffers == NET_IOV__SMALL_BUFFERS) {
        netIov_MoveToDynamic(pIov);
    }
    // With 3 buffers and index 1, numAfter is 2 and buffers 1 and 2 move to 2 and 3. When index
    // equals the count it is 0 and nothing moves. The ranges overlap, hence memmove.
    const UINT32 numAfter = pIov->numOfUsedBuffers - index;
    memmove(&pIov->buf[index + 1], &pIov->buf[index], numAfter * sizeof(NetIovBuf));
    memmove(&pIov->bufType[index + 1], &pIov->bufType[index], numAfter * sizeof(NetIovBufType));
    pIov->buf[index].iov_base = pBuff;
    pIov->buf[index].iov_len = len;
    pIov->bufType[index] = (NetIovBufType)bufType;
    pIov->numOfUsedBuffers++;
}

void netIov_AddBuffer(NetSmallIov *pIov, void *pBuff, UINT32 len, UINT32 bufType)
{
    netIov_AddBufferInIndex(pIov, pBuff, len, bufType, pIov->numOfUsedBuffers);
}

void netIov_PopBuffer(NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(pIov->numOfUsedBuffers > 0);
    const UINT32 last = pIov->numOfUsedBuffers - 1;
    // The length has to be read before the slot is cleared. The vector stays in its overflow area
    // even if five or fewer buffers remain.
    netIov_SubFromTotal(pIov, pIov->buf[last].iov_len);
    pIov->buf[last] = NetIovBuf{};
    pIov->bufType[last] = NET_IOV_BUF_TYPE__NONE;
    pIov->numOfUsedBuffers = last;
}

void netIov_AddNetBuf(NetSmallIov *pIov, void *pBuf, UINT32 len)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(pIov->numOfNetBufs == 0);
    // The header counts towards the same total as the buffers, so netIov_PopNetBuf has to take it
    // off again.
    netIov_AddToTotal(pIov, len);
    pIov->netBuf->iov_base = pBuf;
    pIov->netBuf->iov_len = len;
    pIov->numOfNetBufs = NET_IOV__NET_HEADER_SLOTS;
}

void netIov_PopNetBuf(NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(pIov->numOfNetBufs == NET_IOV__NET_HEADER_SLOTS);
    netIov_SubFromTotal(pIov, pIov->netBuf->iov_len);
    *pIov->netBuf = NetIovBuf{};
    pIov->numOfNetBufs = 0;
}

// --- Views and copies ------------------------------------------------------------

// Appends to pDst the pieces of pSrc's buffers that hold bytes
// [offset, offset + size) of them. Empty buffers are skipped when
// bSkipEmpty, else they are a broken invariant.
static void netIov_AppendRange(NetSmallIov *pDst, const NetSmallIov *pSrc, UINT32 offset, UINT32 size,
                               BOOL bSkipEmpty)
{
    // With buffers of 100, 200 and 300 bytes, offset 150 and size 200, the first is skipped and
    // offset becomes 50; the second gives 150 bytes from its byte 50, and the third gives the last
    // 50 from its start.
    UINT32 left = size;
    for (UINT32 i = 0; i < pSrc->numOfUsedBuffers && left > 0; i++) {
        const NetIovBuf *pSlot = &pSrc->buf[i];
        MOS_ASSERT(bSkipEmpty || pSlot->iov_len != 0);
        // At offset 0 this also passes over an empty buffer, which netIov_AddBuffer would refuse.
        if (offset >= pSlot->iov_len) {
            offset -= (UINT32)pSlot->iov_len;
            continue;
        }
        const UINT32 piece = std::min((UINT32)pSlot->iov_len - offset, left);
        netIov_AddBuffer(pDst, static_cast<UINT8 *>(pSlot->iov_base) + offset, piece, pSrc->bufType[i]);
        left -= piece;
        offset = 0;
    }
}

void netIov_PrepareNewIov(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 offset, UINT32 size)
{
    MOS_ASSERT(pSrc != nullptr);
    NET_IOV__VALIDATE_INIT(pDst);
    NET_IOV__VALIDATE_INIT(pSrc);
    MOS_ASSERT(pDst != pSrc);
    MOS_ASSERT(pSrc->numOfNetBufs + pSrc->numOfUsedBuffers > 0);
    MOS_ASSERT(offset < pSrc->totalSizeOfData);
    // Gives back any area pDst held and clears its user context, which is not taken over from
    // pSrc. On pSrc itself this would wipe the source, hence the check above.
    netIov_Reset(pDst);
    UINT32 left = size;
    if (pSrc->numOfNetBufs != 0 && left > 0) {
        const UINT32 headerLen = (UINT32)pSrc->netBuf->iov_len;
        // With a 24-byte header, offset 10 and size 50, the view gets 14 header bytes and 36 from
        // the buffers. With offset 30 it gets no header and starts at byte 6 of the buffers.
        if (offset < headerLen) {
            const UINT32 piece = std::min(headerLen - offset, left);
            netIov_AddNetBuf(pDst, static_cast<UINT8 *>(pSrc->netBuf->iov_base) + offset, piece);
            left -= piece;
            offset = 0;
        } else {
            offset -= headerLen;
        }
    }
    // Empty slots are allowed here so that a vector already shortened by netIov_lFixIov can serve
    // as source.
    netIov_AppendRange(pDst, pSrc, offset, left, TRUE);
}

void netIov_lFixIov(NetSmallIov *pSrc, UINT32 offset)
{
    NET_IOV__VALIDATE_INIT(pSrc);
    MOS_ASSERT(pSrc->numOfUsedBuffers > 0);
    MOS_ASSERT(offset > 0 && offset < pSrc->totalSizeOfData);
    for (UINT32 i = 0; i < pSrc->numOfUsedBuffers && offset > 0; i++) {
        NetIovBuf *pSlot = &pSrc->buf[i];
        // With buffers of 100 and 200 bytes and offset 150, the first slot is cleared and the
        // second starts 50 bytes later with length 150. The original bases are lost from the
        // slots, so an owner that needs them for release must keep them elsewhere. The header slot
        // is not consumed.
        if (pSlot->iov_len <= offset) {
            offset -= (UINT32)pSlot->iov_len;
            *pSlot = NetIovBuf{};
        } else {
            pSlot->iov_base = static_cast<UINT8 *>(pSlot->iov_base) + offset;
            pSlot->iov_len -= offset;
            offset = 0;
        }
    }
}

void netIov_AddIovFromIndex(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 startIndex)
{
    NET_IOV__VALIDATE_INIT(pDst);
    NET_IOV__VALIDATE_INIT(pSrc);
    // A startIndex at or past the count appends nothing. Slots emptied by netIov_lFixIov fail the
    // checks in netIov_AddBuffer.
    for (UINT32 i = startIndex; i < pSrc->numOfUsedBuffers; i++) {
        netIov_AddBuffer(pDst, pSrc->buf[i].iov_base, (UINT32)pSrc->buf[i].iov_len, pSrc->bufType[i]);
    }
}

void netIov_AddIov(NetSmallIov *pDst, NetSmallIov *pSrc)
{
    netIov_AddIovFromIndex(pDst, pSrc, 0);
}

void netIov_AddIovFromOffset(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 offset, UINT32 sizeInBytes)
{
    NET_IOV__VALIDATE_INIT(pDst);
    NET_IOV__VALIDATE_INIT(pSrc);
    MOS_ASSERT(pSrc->numOfUsedBuffers > 0);
    MOS_ASSERT(offset < pSrc->totalSizeOfData);
    // The offset counts from buffer 0, whereas netIov_PrepareNewIov counts from the header.
    netIov_AppendRange(pDst, pSrc, offset, sizeInBytes, FALSE);
}

void netIov_Copy(NetSmallIov *pDst, NetSmallIov *pSrc)
{
    NET_IOV__VALIDATE_INIT(pDst);
    NET_IOV__VALIDATE_INIT(pSrc);
    // The buffers go first: adding them may move pDst to an overflow area,
    // which points the header slot at the area and would drop a shared one.
    netIov_AddIov(pDst, pSrc);
    if (pSrc->numOfNetBufs != 0) {
        pDst->netBuf = pSrc->netBuf;
        pDst->numOfNetBufs = pSrc->numOfNetBufs;
    }
    // Replaces pDst's context even when pSrc's is empty; the pointer inside is copied, not what it
    // points to.
    pDst->userCtx = pSrc->userCtx;
}

// --- User context ----------------------------------------------------------------

void netIov_AttachUserCtx(NetSmallIov *pIov, const NetIovUserContext *pCtx)
{
    NET_IOV__VALIDATE_INIT(pIov);
    pIov->userCtx = *pCtx;
}

NetIovUserContext *netIov_GetUserCtx(NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    return &pIov->userCtx;
}

void netIov_ResetUserCtx(NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    pIov->userCtx = NetIovUserContext{};
}

// --- Dump ------------------------------------------------------------------------

// One piece at *ppBuff, which must fit in what is left; moves past it.
static UINT32 netIov_DumpPiece(CHAR_A **ppBuff, UINT32 *pLen, const CHAR_A *pFormat, ...)
    __attribute__((format(printf, 3, 4)));

static UINT32 netIov_DumpPiece(CHAR_A **ppBuff, UINT32 *pLen, const CHAR_A *pFormat, ...)
{
    const UINT32 len = *pLen;
    va_list args;
    va_start(args, pFormat);
    const int wrBytes = vsnprintf(*ppBuff, len, pFormat, args);
    va_end(args);
    // One test catches two failures: a return equal to len leaves no room for the terminator, and
    // a negative return becomes a huge unsigned value. With len 10, nine characters fit. The next
    // piece then starts on this one's terminator.
    MOS_ASSERT(!((UINT32)wrBytes >= len));
    *ppBuff += wrBytes;
    *pLen = len - (UINT32)wrBytes;
    return (UINT32)wrBytes;
}

UINT32 netIov_Dump(NetSmallIov *pIov, CHAR_A *pBuff, UINT32 len)
{
    NET_IOV__VALIDATE_INIT(pIov);
    // pBuff and len are this function's own copies, so the caller's values do not move. The header
    // slot is not listed.
    netIov_DumpPiece(&pBuff, &len, "pIov at %p: ", (void *)pIov);
    for (UINT32 i = 0; i < pIov->numOfUsedBuffers; i++) {
        netIov_DumpPiece(&pBuff, &len, "{[elem %u] base=%p, len=%zu}, ", i, pIov->buf[i].iov_base,
                         pIov->buf[i].iov_len);
    }
    return netIov_DumpPiece(&pBuff, &len, "pUserCtx={p=%p, size=%u, type=%u}", pIov->userCtx.pUserCtx,
                            pIov->userCtx.userCtxSize, pIov->userCtx.userCtxType);
}
