// An I/O buffer pool set: data buffers of up to one tooth (2048 LB) with
// their T10-DIF buffers (2 bytes per LB), from five pool pairs by block
// size. The root object holds two sets, "Primary" for client writes and reads
// and "Secondary" for the writes and reads of peers.
//
// The set is also the server's back-pressure valve: a receive buffer that
// cannot be had without waiting blocks the messaging layer's receiving (the
// block-state callback) until a block of the pool that ran dry comes back.
#pragma once

#include <cstddef>

#include "mos_mem_pool.h"
#include "mos_obj.h"
#include "mos_rc.h"
#include "mos_types.h"
#include "usr/linux/mos_fastlock.h"

#define RCACHE__NUM_OF_MEM_POOLS 5
#define RCACHE__NUM_OF_MEM_POOLS_PTRS 7
#define RCACHE__MIN_POOL_SIZE_BIT 6
#define RCACHE__MIN_POOL_SIZE_IN_LBS (1u << (RCACHE__MIN_POOL_SIZE_BIT - 1))
#define RCACHE__MAX_POOL_SIZE_IN_LBS 2048u
#define RCACHE_POOL_NAME_LEN 20
#define RCACHE_POOL_NAME_LEN_FOR_PROBO 20
#define RCACHE_NETBUF_ALLOC_STATUS_STR_SIZE 150
#define RCACHE_NETBUF_POOL_STATUS_PRINT_REASON_SIZE 30
#define RCACHE_NETBUF__DATA_ALIGNMENT 4096u
#define RCACHE_NETBUF__DIF_ALIGNMENT 2u
#define RCACHE_NETBUF__DIF_BYTES_PER_LB 2u
#define RCACHE_NETBUF__LB_SIZE 512u
static_assert(RCACHE__MIN_POOL_SIZE_IN_LBS == 32);
static_assert(RCACHE__MIN_POOL_SIZE_IN_LBS << (RCACHE__NUM_OF_MEM_POOLS_PTRS - 1) == RCACHE__MAX_POOL_SIZE_IN_LBS);

// Block sizes, base block counts and names of the five pools.
extern const UINT32 rcacheMemPoolBlockSize_G[RCACHE__NUM_OF_MEM_POOLS];
extern const UINT32 rcacheMemPoolBlockCountPri_G[RCACHE__NUM_OF_MEM_POOLS];
extern const UINT32 rcacheMemPoolBlockCountSec_G[RCACHE__NUM_OF_MEM_POOLS];
extern const CHAR_A rcahceMemPoolBlockSizeNames[RCACHE__NUM_OF_MEM_POOLS][6];

typedef enum rCacheNetBuf_PoolPrintReason : UINT32 {
    RCACHE_NET_BUF_PRINT_REASON_ABOUT_TO_BLOCK = 0,
    RCACHE_NET_BUF_PRINT_REASON_ABOUT_TO_FREE = 1,
    RCACHE_NET_BUF_PRINT_REASON_QUIESCED = 2,
} rCacheNetBuf_PoolPrintReason;

typedef struct _RcacheNetBufMemDifPairPool {
    MosMemPool dataPool;
    MosMemPool difPool;
    UINT32 index;
    BOOL bAllocationFailed; // TRUE while receiving is blocked because this pool ran dry
} RcacheNetBufMemDifPairPool, *PRcacheNetBufMemDifPairPool;

typedef struct _RcacheNetBufPool {
    // By size class k (requests up to 32 << k LB): the smallest pool that holds it.
    PRcacheNetBufMemDifPairPool allocSizeToMemPool[RCACHE__NUM_OF_MEM_POOLS_PTRS];
    RcacheNetBufMemDifPairPool memPoolPairArray[RCACHE__NUM_OF_MEM_POOLS];
} RcacheNetBufPool;

// Blocks (TRUE) or unblocks (FALSE) the receiving of the messaging instance.
typedef void (*RcacheNetBuf_BlockStateCK)(void *pArg, BOOL bBlocked);

struct _Cont;

// The debug-query record of a set (type PROBO_EXPORTS_OBJ_TYPE__TGT_NET_BUF).
typedef struct _RcacheNetBufQuery {
    UINT32 numOfAllocations;
    UINT32 currentAllocatedInLbs;
    UINT32 totalSizeInLbs;
    UINT32 numOfCacheFull;
    UINT32 numOfFailedReq;
    UINT32 perPoolNumOfAllocations[RCACHE__NUM_OF_MEM_POOLS];
    UINT32 perPoolCurrentAllocatedInLbs[RCACHE__NUM_OF_MEM_POOLS];
    UINT32 perPoolTotalSizeInLbs[RCACHE__NUM_OF_MEM_POOLS];
    UINT32 perPoolNumOfCacheFull[RCACHE__NUM_OF_MEM_POOLS];
    UINT32 perPoolNumOfFailedReq[RCACHE__NUM_OF_MEM_POOLS];
    CHAR_A poolName[RCACHE_POOL_NAME_LEN_FOR_PROBO];
} MOS_PACKED RcacheNetBufQuery;
static_assert(sizeof(RcacheNetBufQuery) == 140);
static_assert(offsetof(RcacheNetBufQuery, perPoolNumOfAllocations) == 20);
static_assert(offsetof(RcacheNetBufQuery, perPoolTotalSizeInLbs) == 60);
static_assert(offsetof(RcacheNetBufQuery, perPoolNumOfFailedReq) == 100);
static_assert(offsetof(RcacheNetBufQuery, poolName) == 120);

typedef struct _RcacheNetBuf {
    MosFastlock_Base fastlock; // counters and every bAllocationFailed; held across a block-state change
    RcacheNetBufPool cacheMemPool;
    struct _Cont *pCont;
    MosObj proboObj;
    MosObj_Type *pObjType;
    RcacheNetBuf_BlockStateCK pBlockStateCK; // NULL until the messaging glue installs it
    void *pBlockStateArg;
    UINT8 curMultiplier; // the block-count multiplier the pools were last built for
    // The counters and the set's name, in the form the debug port reads:
    // buffers out, LB out, the set's size in LB as the last build or resize
    // counted it, times a pool was found dry while not yet blocked, failed
    // requests, and the same per pool.
    RcacheNetBufQuery stats;
} RcacheNetBuf, *PRcacheNetBuf;


// Builds a set of base count x multiplier blocks per pool (bPri: the primary
// counts and guard-page bit 0 of tgt_mem__guard_page_enable_mask; else the
// secondary counts and bit 1), named poolName (cut to 19 characters), and
// registers it under pObjType (NULL: not registered). pCont gives the I/O
// handler's in-flight counter (may be NULL: none kept).
void rcacheNetBuf_Init(PRcacheNetBuf pCache, struct _Cont *pCont, BOOL bPri, const CHAR_A *poolName,
                       UINT8 multiplier, MosObj_Type *pObjType);
// Every block must be back (tests).
void rcacheNetBuf_Destroy(PRcacheNetBuf pCache);
// Installs the callback through which the set blocks and unblocks receiving.
void rcacheNetBuf_SetBlockStateCK(PRcacheNetBuf pCache, RcacheNetBuf_BlockStateCK pCK, void *pArg);

// The pair that serves sizeInLbs (1 to 2048; anything else is a broken invariant).
PRcacheNetBufMemDifPairPool rcacheNetBuf_GetPoolPair(PRcacheNetBuf pCache, UINT32 sizeInLbs);
// A data buffer of at least sizeInLbs LB (4096-aligned; the caller owns it
// until rcacheNetBuf_Free) and, when ppDIF is given, its DIF buffer. With
// bWait the calling uthread waits and the result is never NULL; without it a
// dry pool gives NULL and blocks receiving.
UINT8 *rcacheNetBuf_Allocate(PRcacheNetBuf pCache, UINT32 sizeInLbs, BOOL bWait, UINT8 **ppDIF);
// Returns a data buffer and its DIF buffer (pDif may be NULL); sizeInLbs as
// allocated. The first block back to a pool that ran dry unblocks receiving.
void rcacheNetBuf_Free(PRcacheNetBuf pCache, UINT8 *pData, UINT8 *pDif, UINT32 sizeInLbs);
// Returns a DIF buffer alone (not NULL); touches no counter and no block state.
void rcacheNetBuf_FreeDIF(PRcacheNetBuf pCache, UINT8 *pDif, UINT32 sizeInLbs);
// Gives every pool base count x cacheSizeMult blocks; a pool that cannot be
// resized keeps its size, and a DIF pool is never left smaller than its data
// pool. MOS_RC__SUCCESS; MOS_RC__INVALID when a pool refused (the set keeps
// its multiplier and totals; the pools that could be resized are).
Mos_RC rcacheNetBuf_Resize(PRcacheNetBuf pCache, UINT8 cacheSizeMult, BOOL bPri);
// bIsEmpty: every pool has a free block; else every block of every pool is
// free. FALSE (traced) when the state does not hold.
BOOL rcacheNetBuf_SelfTestMemPoolState(PRcacheNetBuf pCache, BOOL bIsEmpty);
void rcacheNetBuf_AssertValid(PRcacheNetBuf pCache);
void rcacheNetBuf_PrintNumAllocStatus(PRcacheNetBuf pCache, rCacheNetBuf_PoolPrintReason printReason);
// Debug-query callback: the counters and name of the set embedding pObj.
void rcacheNetBuf_Query(MosObj *pObj, const CHAR_A *pName, void *pData);
