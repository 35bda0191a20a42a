// Message I/O vectors: the scatter-gather list in which every message
// travels. Slot 0 is kept for the frame header that the messaging layer puts
// in front when it sends; buffers follow it directly, so that header and
// payload reach the kernel in one readv/writev without a copy.
//
// A vector lives inside its message record with room for the header and five
// buffers. The sixth buffer moves it, once, to an overflow area of 39 slots
// taken from the process-wide pool "SmallIOVPool"; when that pool is empty
// (or switched off) the area comes from the general allocator, and each area
// goes back where it came from when the vector is destroyed.
//
// The vector does not own the buffers it lists: each carries a one-byte type
// that tells its owner how to release it. A vector belongs to one message
// and is used by one thread at a time; it has no lock. Misuse (a vector not
// initialised or moved by a bit copy, a broken precondition) ends the
// process.
#pragma once

#include <sys/uio.h>

#include "mos_assert.h"
#include "mos_mem_pool.h"
#include "mos_types.h"

// Slot counts.
#define NET_IOV__SMALL_SLOTS 6      // inside the record
#define NET_IOV__NET_HEADER_SLOTS 1 // in front, for the frame header
#define NET_IOV__T10DIF_COALESCE_RESERVED 1
#define NET_IOV__SECURE_CONN_RESERVED 1
#define NET_IOV__SIZE_OF_RESERVED 1
#define NET_IOV__SIZE_OF_USER_BUFFERS (32 + NET_IOV__T10DIF_COALESCE_RESERVED + 3)
// The most buffers one vector holds.
#define NET_IOV__SIZE_OF_ARRAY \
    (NET_IOV__SIZE_OF_USER_BUFFERS + NET_IOV__SECURE_CONN_RESERVED + NET_IOV__SIZE_OF_RESERVED)
#define NET_IOV__LARGE_SLOTS (NET_IOV__NET_HEADER_SLOTS + NET_IOV__SIZE_OF_ARRAY)
// Buffers that fit before the vector must move to an overflow area.
#define NET_IOV__SMALL_BUFFERS (NET_IOV__SMALL_SLOTS - NET_IOV__NET_HEADER_SLOTS)

#define NET_IOV__MAGIC 0xBABA
#define NET_IOV__DEFAULT_POOL_SIZE 1000
#define NET_IOV__POOL_NAME "SmallIOVPool"

// The largest buffer: 512 MiB, counted in 512-byte blocks.
#define NET_IOV__LB_SIZE (512)
#define NET_IOV__LBS_PER_MIB (2 * 1024)
#define NET_IOV__MAX_BUF_LEN (512 * NET_IOV__LBS_PER_MIB * NET_IOV__LB_SIZE)

static_assert(NET_IOV__SIZE_OF_USER_BUFFERS == 36 && NET_IOV__SIZE_OF_ARRAY == 38 && NET_IOV__LARGE_SLOTS == 39);
static_assert(NET_IOV__SMALL_BUFFERS == 5);
static_assert(NET_IOV__MAX_BUF_LEN == 536870912);

// Buffer types. The vector stores them and never interprets them; owners add
// their own values from NET_IOV_BUF_TYPE__USER_FIRST upwards.
typedef UINT8 NetIovBufType;
#define NET_IOV_BUF_TYPE__NONE 0
#define NET_IOV_BUF_TYPE__STATIC 1
#define NET_IOV_BUF_TYPE__NET_INTR 2
#define NET_IOV_BUF_TYPE__NET_STATIC_PADDING 3
#define NET_IOV_BUF_TYPE__USER_FIRST 4
#define NET_IOV_BUF_TYPE__USER_MALLOC 5

// One slot is the operating system's own iovec, so that the slots go to
// readv and writev as they stand.
typedef struct iovec MosNet_Iovec;
typedef MosNet_Iovec NetIovBuf;
static_assert(sizeof(NetIovBuf) == 16 && offsetof(NetIovBuf, iov_base) == 0 && offsetof(NetIovBuf, iov_len) == 8);

// An opaque tag the owner of a message attaches to its vector.
typedef struct _NetIovUserContext {
    void *pUserCtx;
    UINT32 userCtxSize;
    UINT32 userCtxType;
} NetIovUserContext;
static_assert(sizeof(NetIovUserContext) == 16);

// Where an overflow area was taken from, and so where it goes back.
typedef UINT8 NetIovAreaOrigin;
#define NET_IOV_AREA__FROM_POOL 1
#define NET_IOV_AREA__FROM_ALLOCATOR 2

// The overflow area: one pool unit. The origin fills what would otherwise
// be the unit's last padding byte.
typedef struct _MosNetIovDynamicData {
    NetIovBuf Buf[NET_IOV__LARGE_SLOTS];
    NetIovBufType BufType[NET_IOV__LARGE_SLOTS];
    NetIovAreaOrigin origin;
} MosNetIovDynamicData;
static_assert(sizeof(MosNetIovDynamicData) == 664);
static_assert(offsetof(MosNetIovDynamicData, BufType) == 624);

typedef struct _NetSmallIov {
    UINT16 initializedMagic; // NET_IOV__MAGIC while initialised, 0 after destruction
    void *localityMagic;     // the vector's own address: a bit copy elsewhere fails the check
    NetIovBuf *netBuf;       // the header slot, slot 0 of the active array
    NetIovBuf *buf;          // buffer 0, slot 1 of the active array
    NetIovBufType *bufType;  // bufType[i] is the type of buffer i
    UINT32 totalSizeOfData;  // the header slot in use and every buffer
    UINT32 numOfUsedBuffers; // 0 to NET_IOV__SIZE_OF_ARRAY
    UINT16 numOfNetBufs;     // header slots in use, 0 or 1
    NetIovUserContext userCtx;
    BOOL bIsDynamic; // the overflow area is in use; never goes back
    union {
        struct {
            NetIovBuf staticIov[NET_IOV__SMALL_SLOTS];
            NetIovBufType staticBufType[NET_IOV__SMALL_SLOTS];
        };
        MosNetIovDynamicData *dynamicData;
    };
} NetSmallIov, *PNetSmallIov;
static_assert(offsetof(NetSmallIov, staticIov) % alignof(NetIovBuf) == 0);
static_assert(offsetof(NetSmallIov, dynamicData) == offsetof(NetSmallIov, staticIov));

// Start parameters, from the keys "netsmalliov_use_mem_pool" and
// "netsmalliov_mem_pool_size".
typedef struct _MosNetSmallIov_InitParams {
    BOOL bUseMemPool;
    UINT32 memPoolSize;
} MosNetSmallIov_InitParams;

// One per process (netIovParams_G); written only by netIovInfo_Init and
// netIovInfo_Destroy.
typedef struct _NetSmallIovInfo {
    BOOL bUseMemPool;   // overflow areas come from mempool while it has any
    MosMemPool mempool; // NET_IOV__POOL_NAME, units of sizeof(MosNetIovDynamicData)
    UINT64 numPoolFallbacks; // areas taken from the allocator because the pool was empty
    BOOL bWarnedExhausted;   // the one warning about an empty pool is out
} NetSmallIovInfo;

extern NetSmallIovInfo netIovParams_G;

// --- Layer ---------------------------------------------------------------------

// NULL: a pool of NET_IOV__DEFAULT_POOL_SIZE areas; bUseMemPool FALSE: no
// pool, every area from the allocator; else a pool of memPoolSize areas
// (at least 1). Before it runs, areas come from the allocator.
// MOS_RC__SUCCESS.
Mos_RC netIovInfo_Init(const MosNetSmallIov_InitParams *pParams);
// Destroys the pool; vectors must have given its areas back first.
void netIovInfo_Destroy(void);
// Areas taken from the allocator since netIovInfo_Init because the pool was
// empty.
UINT64 netIovInfo_GetNumPoolFallbacks(void);

// --- Life ----------------------------------------------------------------------

// Destroys an initialised vector, then makes it empty with the inline
// layout; memory that is zeroed or destroyed is simply initialised.
void netIov_Reset(NetSmallIov *pIov);
#define NET_IOV__RESET(pIov) netIov_Reset(pIov)
// Returns the overflow area, if any, and clears the mark. The buffers are
// not touched: they stay their owner's.
void netIov_Destroy(NetSmallIov *pIov);
// Clears the mark only: the vector counts as never initialised.
#define NET_IOV__ZERO_MEM_FAST(pIov) ((pIov)->initializedMagic = 0)

// --- Buffers -------------------------------------------------------------------

// Appends a buffer (not NULL, 1 to NET_IOV__MAX_BUF_LEN bytes, a type below
// 256) to a vector with room for it; the sixth buffer first moves the
// vector to an overflow area.
void netIov_AddBuffer(NetSmallIov *pIov, void *pBuff, UINT32 len, UINT32 bufType);
// The same, inserted as buffer index (at most the count); later buffers
// move up by one with their types.
void netIov_AddBufferInIndex(NetSmallIov *pIov, void *pBuff, UINT32 len, UINT32 bufType, UINT32 index);
// Removes the last buffer (there must be one) and clears its slot.
void netIov_PopBuffer(NetSmallIov *pIov);
// Fills the header slot, which must be free.
void netIov_AddNetBuf(NetSmallIov *pIov, void *pBuf, UINT32 len);
// Frees the header slot, which must be in use, and clears it.
void netIov_PopNetBuf(NetSmallIov *pIov);

// --- Views and copies ----------------------------------------------------------
// The slots these make point into the source's buffers; nothing is copied.

// Rebuilds pDst (not pSrc) as a view of at most size bytes of pSrc from
// byte offset (below pSrc's total; the header slot counts first). Used to
// resume a partial send or receive.
void netIov_PrepareNewIov(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 offset, UINT32 size);
// Consumes the first offset bytes of the buffers (0 < offset < total) in
// place: buffers wholly before it keep their slot with a null base and
// length 0, the one it falls in is shortened from the front. The total is
// left as it was.
void netIov_lFixIov(NetSmallIov *pSrc, UINT32 offset);
// Appends every buffer of pSrc, with its type.
void netIov_AddIov(NetSmallIov *pDst, NetSmallIov *pSrc);
// The same from buffer startIndex on.
void netIov_AddIovFromIndex(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 startIndex);
// Appends bytes [offset, offset + sizeInBytes) of pSrc's buffers (offset
// below its total) as pieces of them, types kept; the range ends early at
// the last buffer. A buffer of length 0 inside the range ends the process.
void netIov_AddIovFromOffset(NetSmallIov *pDst, NetSmallIov *pSrc, UINT32 offset, UINT32 sizeInBytes);
// Appends pSrc's buffers and takes its user context; when pSrc has a header
// slot in use, pDst's header slot becomes pSrc's own slot (shared while pSrc
// lives and keeps it: popped through pSrc only) and its length stays out of
// pDst's total.
void netIov_Copy(NetSmallIov *pDst, NetSmallIov *pSrc);

// --- User context --------------------------------------------------------------

// Stores a copy of *pCtx.
void netIov_AttachUserCtx(NetSmallIov *pIov, const NetIovUserContext *pCtx);
// The stored context, inside the vector.
NetIovUserContext *netIov_GetUserCtx(NetSmallIov *pIov);
// Clears it to null and zero.
void netIov_ResetUserCtx(NetSmallIov *pIov);

// Writes the vector's buffers and user context as text into pBuff (len
// bytes); every piece must fit. Returns the length of the last piece.
UINT32 netIov_Dump(NetSmallIov *pIov, CHAR_A *pBuff, UINT32 len);

// --- Inline accessors ----------------------------------------------------------

#define NET_IOV__VALIDATE_INIT(pIov) \
    MOS_ASSERT((pIov)->initializedMagic == NET_IOV__MAGIC && (pIov)->localityMagic == (void *)(pIov))

static inline UINT32 netIov_lGetSize(const NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    return pIov->totalSizeOfData;
}

static inline void *netIov_lGetData(const NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    return pIov->buf[0].iov_base;
}

static inline UINT32 netIov_lGetLen(const NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(pIov->numOfUsedBuffers == 1);
    return (UINT32)pIov->buf[0].iov_len;
}

static inline NetIovBuf *netIov_lGet(const NetSmallIov *pIov, UINT32 index)
{
    NET_IOV__VALIDATE_INIT(pIov);
    MOS_ASSERT(pIov->numOfUsedBuffers > index);
    return &pIov->buf[index];
}

// The slots to hand to readv/writev: from the header slot in use (if any)
// to the last buffer, one contiguous array of netIov_lGetOsIovCount slots.
static inline NetIovBuf *netIov_lGetOsIov(const NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    return pIov->netBuf + NET_IOV__NET_HEADER_SLOTS - pIov->numOfNetBufs;
}

static inline UINT32 netIov_lGetOsIovCount(const NetSmallIov *pIov)
{
    NET_IOV__VALIDATE_INIT(pIov);
    return pIov->numOfNetBufs + pIov->numOfUsedBuffers;
}

// The total: the header slot in use and every buffer.
#define NET_IOV__GET_SIZE(pIov) netIov_lGetSize(pIov)
#define NET_IOV__IS_EMPTY(pIov) (netIov_lGetSize(pIov) == 0)
// Base of buffer 0.
#define NET_IOV__GET_DATA(pIov) netIov_lGetData(pIov)
// Length of the one buffer of a vector that holds exactly one.
#define NET_IOV__GET_LEN(pIov) netIov_lGetLen(pIov)
// Length and slot of buffer index (below the count).
#define NET_IOV__GET_LEN_OF_ELEMENT(pIov, index) ((UINT32)netIov_lGet((pIov), (index))->iov_len)
#define NET_IOV__GET(pIov, index) netIov_lGet((pIov), (index))
// The count equals num / lies in [minNum, maxNum].
#define NET_IOV__CHECK_BUF_NUM(pIov, num) ((pIov)->numOfUsedBuffers == (UINT32)(num))
#define NET_IOV__CHECK_BUF_NUM_RANGE(pIov, minNum, maxNum) \
    ((pIov)->numOfUsedBuffers >= (UINT32)(minNum) && (pIov)->numOfUsedBuffers <= (UINT32)(maxNum))
